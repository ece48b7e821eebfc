// A thread-safe pool of PostgreSQL connections: opened on first need, tested on checkout, renewed
// when old, rolled back on return, bounded in number with a waiting time for a free one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::db {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No connection became free within the checkout wait.
struct PoolTimeout : Error {
  using Error::Error;
};

// The server could not be reached, or the connection died while in use.
struct ConnectionError : Error {
  using Error::Error;
};

// An error reported by the server for a statement; sqlstate() is its SQLSTATE code
// ("23505" unique violation, "23503" foreign key, "23502" not null, "22001" too long, "22P02" bad input).
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, std::string sqlstate)
      : Error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// A statement parameter: text in PostgreSQL's input form, or null.
using Param = std::optional<std::string>;

// A result in text form; a missing value is SQL null.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::size_t affected = 0;

  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  // The value of a named column in a row; throws std::out_of_range for an unknown column.
  const std::optional<std::string>& at(std::size_t row, std::string_view column) const;
};

// The URL with its password, if any, replaced by "***", for messages and logs.
std::string redact_password(std::string_view url);

// One statement of a batch, with $1.. parameters.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// The outcome of a batch: the results of the statements that succeeded, in order, and the error of
// the first that did not (null when all succeeded); the statements after it were not run.
struct BatchResult {
  std::vector<Rows> results;
  std::exception_ptr error;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with $1.. parameters (several only without parameters).
  Rows exec(std::string_view sql, const std::vector<Param>& params = {});
  // Runs the statements in order with one round trip, stopping at the first that fails; outside a
  // transaction they form one of their own, which that failure undoes. Never throws for a
  // statement's failure or a lost connection: both come back in the result.
  BatchResult exec_batch(const std::vector<Statement>& statements);
  int backend_pid() const;
  std::chrono::steady_clock::time_point opened() const { return opened_; }

 private:
  friend class Pool;
  struct Impl;
  Connection(std::unique_ptr<Impl> impl, std::chrono::steady_clock::time_point opened,
             std::optional<std::chrono::milliseconds> reply_timeout);
  std::unique_ptr<Impl> impl_;
  std::chrono::steady_clock::time_point opened_;
  std::optional<std::chrono::milliseconds> reply_timeout_;
  bool used_ = false;  // a statement ran since checkout, so a transaction may be open
  bool broken_ = false;
};

struct PoolOptions {
  std::size_t pool_size = 10;    // connections kept
  std::size_t max_overflow = 20; // more opened under load, closed on return
  std::chrono::milliseconds timeout{10'000};  // checkout wait for a free connection
  std::chrono::milliseconds recycle{300'000}; // connections older than this are renewed at checkout
  bool pre_ping = true;
  // The longest wait for the server, kept by the client: for a connection to open (in whole seconds,
  // at least 2, as libpq counts them; a connect_timeout in the URL wins) and for each statement's
  // reply. A server that stops answering without closing the connection (stopped, or behind a link
  // that died without a reset) then costs a ConnectionError, not a thread blocked for good. None:
  // as long as the server and the kernel allow.
  std::optional<std::chrono::milliseconds> reply_timeout{};
};

class Pool;

// A checked-out connection, returned to its pool on destruction (the pool must outlive it).
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  // Returns the connection to the pool now.
  void release() noexcept;

 private:
  friend class Pool;
  PooledConnection(Pool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> connection_;
};

class Pool {
 public:
  // Opens nothing: a wrong URL or an unreachable server fails at the first checkout.
  explicit Pool(std::string url, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Throws PoolTimeout when max connections stay busy for the whole wait, ConnectionError when a new
  // connection cannot be opened.
  PooledConnection checkout();

  const PoolOptions& options() const { return options_; }
  std::size_t open_count() const;
  std::size_t idle_count() const;
  // The URL with the password hidden.
  std::string describe() const { return redact_password(url_); }

 private:
  friend class PooledConnection;
  void checkin(std::unique_ptr<Connection> connection) noexcept;
  std::unique_ptr<Connection> open();
  std::unique_ptr<Connection> validate(std::unique_ptr<Connection> connection);

  std::string url_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle, checked out and being opened
};

}  // namespace quorvane::db
