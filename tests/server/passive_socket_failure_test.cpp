// What the setup routine prints and returns at each failing step, over a
// socket layer that fails on cue.
#include "passive_socket.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_socket_layer.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(PassiveSocketFailure, EachFailingStepPrintsItsMessageAndFails) {
  const struct {
    const char *name;
    fake_layer_script script;
    std::string printed;
    int cleanups;
    int listens;
  } cases[] = {
      {"layer does not start", {10091, 0x0202}, "", 0, 0},
      {"granted 1.1", {0, 0x0101}, "", 1, 0},
      {"granted 2.1", {0, 0x0102}, "", 1, 0},
      {"granted 1.2", {0, 0x0201}, "", 1, 0},
      {"socket fails",
       {0, 0x0202, true},
       "Error al llamar a socket: 10055\n",
       0,
       0},
      {"bind fails",
       {0, 0x0202, false, true},
       "Error al llamar a bind: 10055\n",
       0,
       0},
      {"listen fails",
       {0, 0x0202, false, false, true},
       "Error al llamar a listen: 10055\n",
       0,
       1},
  };
  for (const auto &c : cases) {
    fake_script = c.script;
    fake_record = fake_layer_record();
    CaptureStdout();
    const SOCKET s = open_tcp_listener("9001", 5);
    EXPECT_EQ(GetCapturedStdout(), c.printed) << c.name;
    EXPECT_EQ(s, FAILED_SOCKET) << c.name;
    EXPECT_EQ(fake_record.cleanups, c.cleanups) << c.name;
    EXPECT_EQ(fake_record.listens, c.listens) << c.name;
  }
}

TEST(PassiveSocketFailure, TransportAndBacklogReachTheLayer) {
  fake_script = fake_layer_script();
  fake_record = fake_layer_record();
  CaptureStdout();
  EXPECT_EQ(open_tcp_listener("-1", 7), FAKE_SOCKET);
  EXPECT_EQ(GetCapturedStdout(),
            "SERVIDOR ITERATIVO TCP ESPERANDO EN PTO 65535 ...........\n\n");
  EXPECT_EQ(fake_record.socket_type, SOCK_STREAM);
  EXPECT_EQ(fake_record.backlog, 7);
  EXPECT_EQ(fake_record.bound_port, 0xffff);

  fake_record = fake_layer_record();
  CaptureStdout();
  EXPECT_EQ(open_udp_endpoint("9001"), FAKE_SOCKET);
  EXPECT_EQ(GetCapturedStdout(),
            "SERVIDOR ITERATIVO UDP ESPERANDO EN PTO 9001 ...........\n\n");
  EXPECT_EQ(fake_record.socket_type, SOCK_DGRAM);
  EXPECT_EQ(fake_record.listens, 0);
  EXPECT_EQ(fake_record.bound_port, htons(9001));
}
