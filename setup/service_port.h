#ifndef SETUP_SERVICE_PORT_H
#define SETUP_SERVICE_PORT_H

// The port a service text names, read as the standard decimal conversion
// reads it (leading white space, one sign, digits up to the first other
// character, 32-bit arithmetic that wraps), keeping the low 16 bits.
unsigned short service_port(const char *service);

#endif
