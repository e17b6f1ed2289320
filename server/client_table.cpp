#include "client_table.h"

void clear_clients(client_table *table) {
  for (int i = 0; i < MAX_CLIENTS; i++) {
    table->slots[i].socket = INVALID_SOCKET;
  }
}

static client_slot *find_slot(client_table *table, SOCKET s) {
  for (int i = 0; i < MAX_CLIENTS; i++) {
    if (table->slots[i].socket == s) {
      return &table->slots[i];
    }
  }
  return nullptr;
}

echo_output *claim_client(client_table *table, SOCKET s) {
  client_slot *slot = find_slot(table, INVALID_SOCKET);
  if (slot == nullptr) {
    return nullptr;
  }
  slot->socket = s;
  slot->output.start = 0;
  slot->output.end = 0;
  return &slot->output;
}

echo_output *find_client(client_table *table, SOCKET s) {
  client_slot *slot = s == INVALID_SOCKET ? nullptr : find_slot(table, s);
  return slot == nullptr ? nullptr : &slot->output;
}

void release_client(client_table *table, SOCKET s) {
  client_slot *slot = find_slot(table, s);
  if (slot != nullptr && s != INVALID_SOCKET) {
    slot->socket = INVALID_SOCKET;
  }
}
