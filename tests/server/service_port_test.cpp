/*
 * Runs service_port over a table of service texts and checks the port each one gives.
 */
#include "service_port.h"

#include <gtest/gtest.h>

TEST(ServicePort, ReadsLikeTheStandardConversionAndKeepsLow16Bits) {
  // The port is the number modulo 65536: -65535 gives 1, and twenty nines give 65535, since 10^20
  // is a multiple of 65536.
  const struct {
    const char *service;
    unsigned short port;
  } cases[] = {
      {"9001", 9001},
      {" 9001", 9001},
      {"\t\n\v\f\r 9001", 9001},
      {"9001x", 9001},
      {"90 01", 90},
      {"+80", 80},
      {"-1", 65535},
      {"-65535", 1},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"--5", 0},
      {"- 5", 0},
      {"x9001", 0},
      {"65535", 65535},
      {"65536", 0},
      {"65537", 1},
      {"0009001", 9001},
      // 32-bit arithmetic wraps: 2^31 and 2^32 + 9001.
      {"2147483648", 0},
      {"4294976297", 9001},
      {"99999999999999999999", 65535},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(service_port(c.service), c.port) << '"' << c.service << '"';
  }
}
