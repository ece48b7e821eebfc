#include "quorvane/db/pool.hpp"

#include "quorvane/config/secrets.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include <pqxx/pqxx>

namespace quorvane::db {

namespace {

using Clock = std::chrono::steady_clock;

// Server notices ("there is no transaction in progress" after a defensive ROLLBACK) are not errors
// and must not reach stderr.
class QuietNotices : public pqxx::errorhandler {
 public:
  explicit QuietNotices(pqxx::connection_base& c) : pqxx::errorhandler(c) {}
  bool operator()(const char*) noexcept override { return false; }
};

// The connect_direct policy, remembering libpq's handle: batches use libpq's pipeline mode, which
// libpqxx 6 does not offer.
class HandleKeepingPolicy : public pqxx::connect_direct {
 public:
  explicit HandleKeepingPolicy(const std::string& options) : pqxx::connect_direct(options) {}
  handle do_startconnect(handle orig) override { return raw = pqxx::connect_direct::do_startconnect(orig); }
  handle do_completeconnect(handle orig) override { return raw = pqxx::connect_direct::do_completeconnect(orig); }
  handle do_dropconnect(handle orig) noexcept override { return raw = pqxx::connect_direct::do_dropconnect(orig); }
  handle do_disconnect(handle orig) noexcept override { return raw = pqxx::connect_direct::do_disconnect(orig); }
  handle raw = nullptr;
};

// pqxx::connection with the policy above, built the way libpqxx builds its own connection types.
class KeptConnection : public pqxx::connection_base {
 public:
  explicit KeptConnection(const std::string& options)
      : pqxx::connection_base(policy_), options_(options), policy_(options_) {
    init();
  }
  ~KeptConnection() noexcept { close(); }
  PGconn* raw() const { return policy_.raw; }

 private:
  std::string options_;
  HandleKeepingPolicy policy_;
};

// A result's rows in text form.
Rows rows_of(const PGresult* result) {
  Rows rows;
  const int columns = PQnfields(result);
  const int count = PQntuples(result);
  for (int c = 0; c < columns; ++c) rows.columns.emplace_back(PQfname(result, c));
  rows.rows.reserve(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    auto& out = rows.rows.emplace_back();
    out.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c)) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c))));
      }
    }
  }
  rows.affected = std::strtoul(PQcmdTuples(const_cast<PGresult*>(result)), nullptr, 10);
  return rows;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Waits until the connection's socket is ready for `events`: true when it is (or an error waits for
// libpq to read it), false once `deadline` came first. No deadline: as long as it takes.
bool wait_for_socket(PGconn* conn, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fd{PQsocket(conn), events, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

// PQexec's work with a deadline for the server's reply: the first error among the results, else the
// last one. Null when the connection failed, or (with `timed_out` set) when the deadline came first.
Result exec_within(PGconn* conn, const std::string& text, const std::vector<const char*>* values,
                   Clock::time_point deadline, bool& timed_out) {
  if (PQsetnonblocking(conn, 1) != 0) return nullptr;
  const int sent = values ? PQsendQueryParams(conn, text.c_str(), static_cast<int>(values->size()), nullptr,
                                              values->data(), nullptr, nullptr, 0)
                          : PQsendQuery(conn, text.c_str());
  if (!sent) return nullptr;
  Result kept;
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed < 0) return nullptr;
    if (flushed == 0 && !PQisBusy(conn)) {
      Result next(PQgetResult(conn));
      if (!next) break;
      if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(next);
      continue;
    }
    if (!wait_for_socket(conn, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), deadline)) {
      timed_out = true;
      return nullptr;
    }
    if (!PQconsumeInput(conn)) return nullptr;
  }
  if (PQsetnonblocking(conn, 0) != 0) return nullptr;
  return kept;
}

std::string no_answer(std::chrono::milliseconds timeout) {
  return "the database did not answer within " + std::to_string(timeout.count()) + " ms";
}

// The URL with libpq's connect_timeout set, unless the URL sets one.
std::string with_connect_timeout(const std::string& url, std::chrono::milliseconds timeout) {
  if (url.find("connect_timeout") != std::string::npos) return url;
  const std::string setting = "connect_timeout=" + std::to_string(std::max<long long>(2, (timeout.count() + 999) / 1000));
  if (url.starts_with("postgresql://") || url.starts_with("postgres://"))
    return url + (url.find('?') == std::string::npos ? "?" : "&") + setting;
  return url.empty() ? setting : url + " " + setting;
}

}  // namespace

const std::optional<std::string>& Rows::at(std::size_t row, std::string_view column) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == column) return rows.at(row).at(i);
  }
  throw std::out_of_range("no column " + std::string(column) + " in result");
}

std::string redact_password(std::string_view url) {
  std::string out(url);
  auto scheme = out.find("://");
  if (scheme == std::string::npos) return config::mask_keywords(url, "***");
  auto authority = scheme + 3;
  auto end = out.find_first_of("/?#", authority);
  if (end == std::string::npos) end = out.size();
  auto at = out.rfind('@', end);
  if (at != std::string::npos && at >= authority) {
    auto colon = out.find(':', authority);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // A password may also come as a query parameter.
  auto q = out.find("password=", end);
  if (q != std::string::npos) {
    auto start = q + 9;
    auto stop = out.find('&', start);
    out.replace(start, (stop == std::string::npos ? out.size() : stop) - start, "***");
  }
  return out;
}

struct Connection::Impl {
  explicit Impl(const std::string& url) : connection(url), notices(connection) {}
  KeptConnection connection;
  QuietNotices notices;
  // Batched statements are prepared on the server once per connection, so that a repeated one
  // is neither parsed nor planned again; the server process they belong to, and their names.
  int prepared_on = 0;
  std::unordered_map<std::string, std::string> prepared;
};

namespace {
// Enough for the statements the data layer repeats; others run unnamed.
constexpr std::size_t max_prepared = 512;
}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl, Clock::time_point opened,
                       std::optional<std::chrono::milliseconds> reply_timeout)
    : impl_(std::move(impl)), opened_(opened), reply_timeout_(reply_timeout) {}

Connection::~Connection() = default;

int Connection::backend_pid() const { return impl_->connection.backendpid(); }

Rows Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  used_ = true;
  // libpq directly: libpqxx 6 leaks the result of a statement whose connection died under it.
  PGconn* conn = impl_->connection.raw();
  auto lost = [&] {
    broken_ = true;
    std::string message = conn ? PQerrorMessage(conn) : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return ConnectionError(message.empty() ? "the database connection was lost" : message);
  };
  if (!conn || PQstatus(conn) != CONNECTION_OK) throw lost();
  const std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Without parameters, the simple protocol: a text of several statements runs whole.
  Result result;
  if (reply_timeout_) {
    bool timed_out = false;
    result = exec_within(conn, text, params.empty() ? nullptr : &values, Clock::now() + *reply_timeout_, timed_out);
    if (timed_out) {
      broken_ = true;
      throw ConnectionError(no_answer(*reply_timeout_));
    }
  } else if (params.empty()) {
    result.reset(PQexec(conn, text.c_str()));
  } else {
    result.reset(PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
  }
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return rows_of(result.get());
  if (!result || PQstatus(conn) != CONNECTION_OK) throw lost();
  const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  if (!state || !*state) throw Error(PQresultErrorMessage(result.get()));
  throw DatabaseError(PQresultErrorMessage(result.get()), state);
}

BatchResult Connection::exec_batch(const std::vector<Statement>& statements) {
  used_ = true;
  BatchResult out;
  out.results.reserve(statements.size());
  PGconn* conn = impl_->connection.raw();
  auto lost = [&] {
    broken_ = true;
    std::string message = conn ? PQerrorMessage(conn) : "no connection";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    out.error = std::make_exception_ptr(ConnectionError(message.empty() ? "the database connection was lost" : message));
    return std::move(out);
  };
  if (!conn || PQstatus(conn) != CONNECTION_OK) return lost();
  if (statements.empty()) return out;
  // Non-blocking, so that sending many statements cannot stall while the server waits for us to
  // read its results.
  if (PQsetnonblocking(conn, 1) != 0 || PQenterPipelineMode(conn) != 1) return lost();
  auto& prepared = impl_->prepared;
  if (impl_->prepared_on != PQbackendPID(conn)) {  // a new server process knows none of them
    prepared.clear();
    impl_->prepared_on = PQbackendPID(conn);
  }
  // What each result answers, in order: a statement's index, or the name it is being prepared as.
  struct Answer {
    std::size_t statement;
    const std::string* preparing;
  };
  std::vector<Answer> answers;
  answers.reserve(statements.size() * 2);
  std::unordered_map<std::string, std::string> preparing;  // prepared by this batch, if it gets that far
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& statement = statements[i];
    std::vector<const char*> values;
    values.reserve(statement.params.size());
    for (const auto& p : statement.params) values.push_back(p ? p->c_str() : nullptr);
    const int count = static_cast<int>(values.size());
    const std::string* name = nullptr;
    if (auto it = prepared.find(statement.sql); it != prepared.end()) {
      name = &it->second;
    } else if (auto pending = preparing.find(statement.sql); pending != preparing.end()) {
      name = &pending->second;
    } else if (prepared.size() + preparing.size() < max_prepared) {
      auto [added, inserted] =
          preparing.emplace(statement.sql, "quorvane_" + std::to_string(prepared.size() + preparing.size()));
      name = &added->second;
      if (!PQsendPrepare(conn, name->c_str(), statement.sql.c_str(), count, nullptr)) return lost();
      answers.push_back({i, name});
    }
    const bool sent = name ? PQsendQueryPrepared(conn, name->c_str(), count, values.data(), nullptr, nullptr, 0)
                           : PQsendQueryParams(conn, statement.sql.c_str(), count, nullptr, values.data(), nullptr,
                                               nullptr, 0);
    if (!sent) return lost();
    answers.push_back({i, nullptr});
  }
  if (!PQpipelineSync(conn)) return lost();
  std::optional<Clock::time_point> deadline;
  if (reply_timeout_) deadline = Clock::now() + *reply_timeout_;
  std::size_t answer = 0;
  bool synced = false;
  while (!synced) {
    const int flushed = PQflush(conn);
    if (flushed < 0) return lost();
    if (PQisBusy(conn)) {
      if (!wait_for_socket(conn, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), deadline)) {
        broken_ = true;
        out.error = std::make_exception_ptr(ConnectionError(no_answer(*reply_timeout_)));
        return out;
      }
      if (!PQconsumeInput(conn)) return lost();
      continue;
    }
    Result result(PQgetResult(conn));
    if (!result) {  // the end of one answer
      ++answer;
      continue;
    }
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) {
      synced = true;
    } else if (status == PGRES_PIPELINE_ABORTED) {
      // skipped after an earlier failure
    } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (answer < answers.size() && answers[answer].preparing) {
        prepared.emplace(statements[answers[answer].statement].sql, *answers[answer].preparing);
      } else {
        out.results.push_back(rows_of(result.get()));
      }
    } else if (!out.error) {
      if (PQstatus(conn) != CONNECTION_OK) return lost();
      const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      out.error = std::make_exception_ptr(DatabaseError(PQresultErrorMessage(result.get()), state ? state : ""));
    }
  }
  if (PQexitPipelineMode(conn) != 1 || PQsetnonblocking(conn, 0) != 0) return lost();
  return out;
}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {
  other.pool_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    connection_ = std::move(other.connection_);
    other.pool_ = nullptr;
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() noexcept {
  if (pool_ && connection_) pool_->checkin(std::move(connection_));
  connection_.reset();
  pool_ = nullptr;
}

Pool::Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {}

Pool::~Pool() = default;

std::size_t Pool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::unique_ptr<Connection> Pool::open() {
  const std::string conninfo = options_.reply_timeout ? with_connect_timeout(url_, *options_.reply_timeout) : url_;
  try {
    auto impl = std::make_unique<Connection::Impl>(conninfo);
    return std::unique_ptr<Connection>(new Connection(std::move(impl), Clock::now(), options_.reply_timeout));
  } catch (const std::exception& e) {
    // libpq's message names host and port, never the password; redact anyway in case it quotes the URL.
    std::string message = e.what();
    for (const auto& quoted : {conninfo, url_}) {
      const auto redacted = redact_password(quoted);
      if (redacted == quoted) continue;
      for (auto at = message.find(quoted); at != std::string::npos; at = message.find(quoted, at)) {
        message.replace(at, quoted.size(), redacted);
      }
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw ConnectionError("cannot connect to the database: " + message);
  }
}

// Renews an old connection and replaces one that fails the pre-ping; the caller holds a slot.
std::unique_ptr<Connection> Pool::validate(std::unique_ptr<Connection> connection) {
  if (Clock::now() - connection->opened() > options_.recycle) {
    connection.reset();
    return open();
  }
  if (options_.pre_ping) {
    // An idle connection has nothing to read; data or end-of-file means the server has ended it
    // (pg_terminate_backend, a restart). Replacing it without a query also spares libpqxx's leak
    // of a result on a dead connection.
    pollfd fd{connection->impl_->connection.sock(), POLLIN, 0};
    if (fd.fd < 0 || ::poll(&fd, 1, 0) != 0) {
      connection.reset();
      return open();
    }
    try {
      connection->exec("SELECT 1");
      connection->used_ = false;
    } catch (const Error&) {
      connection.reset();
      return open();
    }
  }
  return connection;
}

PooledConnection Pool::checkout() {
  const std::size_t max_open = options_.pool_size + options_.max_overflow;
  const auto deadline = Clock::now() + options_.timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      auto connection = std::move(idle_.front());
      idle_.pop_front();
      lock.unlock();
      try {
        return PooledConnection(this, validate(std::move(connection)));
      } catch (...) {
        lock.lock();
        --open_;
        returned_.notify_one();
        throw;
      }
    }
    if (open_ < max_open) {
      ++open_;
      lock.unlock();
      try {
        return PooledConnection(this, open());
      } catch (...) {
        lock.lock();
        --open_;
        returned_.notify_one();
        throw;
      }
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= max_open) {
      throw PoolTimeout("no database connection became free within " +
                        std::to_string(options_.timeout.count()) + " ms (" + std::to_string(max_open) +
                        " in use)");
    }
  }
}

void Pool::checkin(std::unique_ptr<Connection> connection) noexcept {
  bool keep = !connection->broken_;
  // libpq knows from the server's last answer whether a transaction is open; an idle connection
  // (after COMMIT or ROLLBACK) needs no defensive ROLLBACK.
  if (keep && connection->used_ && PQtransactionStatus(connection->impl_->connection.raw()) == PQTRANS_IDLE) {
    connection->used_ = false;
  }
  if (keep && connection->used_) {
    try {
      connection->exec("ROLLBACK");
      connection->used_ = false;
    } catch (...) {
      keep = false;
    }
  }
  std::unique_lock lock(mutex_);
  if (keep && idle_.size() < options_.pool_size) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
    connection.reset();
  }
  returned_.notify_one();
}

}  // namespace quorvane::db
