/*
 * Tests whether the gap between an echo's first and last bytes matches a delayed acknowledgement,
 * and tallies the matches so that a run is judged by majority.
 */
#include "verify/nagle_signature.h"

#include <algorithm>
#include <iterator>

namespace {

// Fewer messages than this tell nothing.
const unsigned long long ENOUGH = 5;

} // namespace

const char NAGLE_NOTE[] =
    "the server's echoes wait for the client's delayed acknowledgement: the "
    "server does not disable Nagle's algorithm (TCP_NODELAY)";

bool waited_for_delayed_ack(double first_us, double last_us) {
  const double wait = last_us - first_us;
  if (wait < first_us) {
    return false;
  }
  // Either window matches, ends included: 35 to 60 ms or 195 to 220 ms.
  return std::any_of(std::begin(DELAYED_ACK_US), std::end(DELAYED_ACK_US),
                     [wait](double ack) {
                       return wait >= ack - DELAYED_ACK_EARLY_US &&
                              wait <= ack + DELAYED_ACK_LATE_US;
                     });
}

bool most_waited(unsigned long long waited, unsigned long long messages) {
  // Exactly half is not enough: 3 of 5 pass, 3 of 6 do not.
  return messages >= ENOUGH && 2 * waited > messages;
}

void nagle_signature::message_done(size_t connection,
                                   clock_type::time_point start,
                                   clock_type::time_point done) {
  messages_++;
  // began_ is not cleared between messages, so a stamp older than start is not this message's;
  // done then stands in, and the wait of 0 matches no window.
  const clock_type::time_point first =
      began_[connection] < start ? done : began_[connection];
  waited_ += waited_for_delayed_ack(microseconds(first - start),
                                    microseconds(done - start))
                 ? 1
                 : 0;
}
