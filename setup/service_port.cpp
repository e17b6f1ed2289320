#include "service_port.h"

static int is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

unsigned short service_port(const char *service) {
  const char *p = service;
  while (is_space(*p)) {
    p++;
  }
  const int negative = *p == '-';
  if (*p == '+' || *p == '-') {
    p++;
  }
  // Unsigned arithmetic wraps where the standard conversion's signed one
  // would overflow, with the same low bits.
  unsigned int value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10u + (unsigned int)(*p - '0');
  }
  if (negative) {
    value = 0u - value;
  }
  return (unsigned short)(value & 0xffffu);
}
