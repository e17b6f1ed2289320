// The passive socket routines over the real socket layer, on free ports.
#include "passive_socket.h"

#include <gtest/gtest.h>

#include <string>

#include "loopback.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::string banner(const char *transport, int port) {
  return std::string("SERVIDOR ITERATIVO ") + transport + " ESPERANDO EN PTO " +
         std::to_string(port) + " ...........\n\n";
}

} // namespace

TEST(PassiveSocket, TcpListenerListensOnThePortTheServiceTextNames) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string digits = std::to_string(port);
  const struct {
    std::string service;
    int banner_port;
  } cases[] = {
      {digits, port},
      {" " + digits, port},
      {digits + "x", port},
      {"+" + digits, port},
      {std::to_string(port + 65536), port},
      {"abc", 0}, // the layer picks a port; the banner shows the one asked
  };
  for (const auto &c : cases) {
    CaptureStdout();
    const SOCKET s = open_tcp_listener(c.service.c_str(), 5);
    const std::string printed = GetCapturedStdout();
    ASSERT_NE(s, FAILED_SOCKET) << c.service;
    EXPECT_EQ(printed, banner("TCP", c.banner_port)) << c.service;
    if (c.banner_port != 0) {
      EXPECT_TRUE(can_connect(port)) << c.service;
    }
    closesocket(s);
  }
}

TEST(PassiveSocket, UdpEndpointReceivesDatagramsWithoutListening) {
  const int port = free_port();
  CaptureStdout();
  const SOCKET s = open_udp_endpoint(std::to_string(port).c_str());
  EXPECT_EQ(GetCapturedStdout(), banner("UDP", port));
  ASSERT_NE(s, FAILED_SOCKET);
  ASSERT_TRUE(send_datagram(port, "hola"));
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  const timeval limit = {5, 0};
  ASSERT_EQ(select(1000, &readable, NULL, NULL, &limit), 1);
  char buffer[16];
  EXPECT_EQ(recv(s, buffer, (int)sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "hola");
  closesocket(s);
}

TEST(PassiveSocket, APortInUseMakesBindFail) {
  const int port = free_port();
  held_port other(port);
  ASSERT_TRUE(other.held());
  CaptureStdout();
  const SOCKET s = open_tcp_listener(std::to_string(port).c_str(), 5);
  EXPECT_EQ(GetCapturedStdout(), "Error al llamar a bind: 98\n");
  EXPECT_EQ(s, FAILED_SOCKET);
}
