/*
 * Keeps clients in fixed slots found by linear scan, INVALID_SOCKET marking a free one;
 * clear_clients must run before the first claim to set those marks.
 */
#include "client_table.h"

void clear_clients(client_table *table) {
  for (int i = 0; i < MAX_CLIENTS; i++) {
    table->sockets[i] = INVALID_SOCKET;
  }
}

static int slot_of(const client_table *table, SOCKET s) {
  for (int i = 0; i < MAX_CLIENTS; i++) {
    if (table->sockets[i] == s) {
      return i;
    }
  }
  return -1;
}

echo_output *claim_client(client_table *table, SOCKET s) {
  const int slot = slot_of(table, INVALID_SOCKET);
  if (slot < 0) {
    return nullptr;
  }
  table->sockets[slot] = s;
  // Release leaves these offsets as they were, so a reused slot is emptied here.
  table->outputs[slot].start = 0;
  table->outputs[slot].end = 0;
  return &table->outputs[slot];
}

echo_output *find_client(client_table *table, SOCKET s) {
  // Free slots hold INVALID_SOCKET, so looking it up would return an unclaimed buffer.
  const int slot = s == INVALID_SOCKET ? -1 : slot_of(table, s);
  return slot < 0 ? nullptr : &table->outputs[slot];
}

void release_client(client_table *table, SOCKET s) {
  const int slot = s == INVALID_SOCKET ? -1 : slot_of(table, s);
  if (slot >= 0) {
    table->sockets[slot] = INVALID_SOCKET;
  }
}
