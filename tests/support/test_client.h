// A client of the server on 127.0.0.1 whose every call has a time-out.
#ifndef TESTS_TEST_CLIENT_H
#define TESTS_TEST_CLIENT_H

#include <chrono>
#include <string>

using std::chrono::milliseconds;

class test_client {
public:
  // Connects, waiting at most connect_limit for the connection to be made
  // (0: not at all, so that many connections can be started at once).
  explicit test_client(int port = 9001,
                       milliseconds connect_limit = milliseconds(5000));
  ~test_client();
  test_client(const test_client &) = delete;
  test_client &operator=(const test_client &) = delete;

  bool connected() const { return fd_ >= 0; }
  // Why the connection was not made (the system's words), else "".
  const std::string &connect_error() const { return connect_error_; }
  bool send_all(const std::string &bytes,
                milliseconds limit = milliseconds(10000));
  // Sends what the connection takes without waiting of the repeated
  // pattern, from byte offset of the stream up to byte limit; returns the
  // count sent.
  size_t send_until_full(const std::string &pattern, size_t offset,
                         size_t limit);
  // What arrives of the next count bytes within the time limit.
  std::string receive(size_t count, milliseconds limit = milliseconds(10000));
  // True when the server ends the connection within the limit, with
  // nothing more to read.
  bool ended_by_server(milliseconds limit = milliseconds(5000));
  void shutdown_sending();
  // Closes with a reset instead of an orderly end.
  void reset();
  // From now on acknowledges what arrives at once, where the system would
  // delay the acknowledgement (Linux: TCP_QUICKACK, renewed at each read).
  void acknowledge_at_once() { acknowledge_at_once_ = true; }

private:
  void acknowledge_if_asked() const;

  int fd_ = -1;
  bool acknowledge_at_once_ = false;
  std::string connect_error_;
};

// An echo round trip: true when the bytes come back unchanged.
bool echoes(test_client &client, const std::string &bytes);

// A new client's echo round trip. Clients that have just left may still
// hold their places until the server notices, and a connection that finds
// every place taken is closed at once, so a few tries are allowed.
bool new_client_echoes(const std::string &bytes);

// Writes the repeated pattern without reading, until the connection has
// taken nothing more for a quarter of a second (the server has then stopped
// reading it) or limit bytes have gone; returns the count sent.
size_t fill_without_reading(test_client &client, const std::string &pattern,
                            size_t limit);

#endif
