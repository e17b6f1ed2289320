#ifndef SERVER_CLIENT_TABLE_H
#define SERVER_CLIENT_TABLE_H

#include "socket_layer.h"
#include "echo_exchange.h"

// One socket of the wait's set is the listening socket.
enum { MAX_CLIENTS = FD_SETSIZE - 1 };

// Each served client's exchange buffer, fixed at start-up. The sockets
// stand apart from the buffers, so that finding one reads a few cache
// lines instead of one line in every buffer.
struct client_table {
  SOCKET sockets[MAX_CLIENTS];
  echo_output outputs[MAX_CLIENTS];
};

void clear_clients(client_table *table);
// The client's buffer, emptied, or NULL when every slot is taken.
echo_output *claim_client(client_table *table, SOCKET s);
// The client's buffer, or NULL for a socket that is not served.
echo_output *find_client(client_table *table, SOCKET s);
void release_client(client_table *table, SOCKET s);

#endif
