/*
 * Picks the mode by name; an unknown name gets pingpong.
 */
#include "load/load_mode.h"

std::unique_ptr<load_mode> make_mode(const options &o) {
  if (o.mode == "stream") {
    return stream_mode(o);
  }
  return o.mode == "connect" ? connect_mode(o) : pingpong_mode(o);
}
