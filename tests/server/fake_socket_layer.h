// A socket layer that fails on cue, linked in place of the real one.
#ifndef TESTS_FAKE_SOCKET_LAYER_H
#define TESTS_FAKE_SOCKET_LAYER_H

#include "socket_layer.h"

struct fake_layer_script {
  int startup_result = 0;
  WORD granted_version = 0x0202;
  bool socket_fails = false;
  bool bind_fails = false;
  bool listen_fails = false;
};

struct fake_layer_record {
  int startups = 0;
  int cleanups = 0;
  int socket_type = -1;
  int listens = 0;
  int backlog = -1;
  unsigned short bound_port = 0; // in network byte order
};

extern fake_layer_script fake_script;
extern fake_layer_record fake_record;

const int FAKE_ERROR = 10055;
const SOCKET FAKE_SOCKET = 42;

#endif
