#include "quorvane/db/session.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

namespace quorvane::db {

namespace {

std::string column_list(const Table& table) {
  std::string out;
  for (const auto& c : table.columns()) {
    if (!out.empty()) out += ", ";
    out += quote_ident(c.name);
  }
  return out;
}

bool contains(const std::vector<RecordPtr>& list, const RecordPtr& r) {
  return std::find(list.begin(), list.end(), r) != list.end();
}

bool refers_to(const Table& child, const std::string& parent_table) {
  return std::any_of(child.columns().begin(), child.columns().end(),
                     [&](const Column& c) { return c.references == parent_table; });
}

// The table's relationships in deletion order: a child table that refers to another child table of
// the same parent goes first (a project's deployment plans before the sessions they name).
std::vector<const Relationship*> deletion_order(const Table& table) {
  std::vector<const Relationship*> remaining;
  for (const auto& r : table.relationships()) remaining.push_back(&r);
  std::vector<const Relationship*> out;
  while (!remaining.empty()) {
    auto pick = remaining.begin();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      bool referenced = std::any_of(remaining.begin(), remaining.end(), [&](const Relationship* other) {
        return other != *it && other->child_table != (*it)->child_table &&
               refers_to(Base().table(other->child_table), (*it)->child_table);
      });
      if (!referenced) {
        pick = it;
        break;
      }
    }
    out.push_back(*pick);
    remaining.erase(pick);
  }
  return out;
}

std::size_t table_rank(const Table& table) {
  const auto& tables = Base().tables;
  auto it = std::find(tables.begin(), tables.end(), &table);
  return static_cast<std::size_t>(it - tables.begin());
}

}  // namespace

struct Session::Impl {
  explicit Impl(Pool& p) : pool(&p) {}

  using Identity = std::pair<const Table*, std::string>;

  Pool* pool;
  PooledConnection connection;
  bool failed = false;
  std::vector<RecordPtr> pending;   // new records, in the order they were added
  std::vector<RecordPtr> deleting;  // persistent records scheduled for deletion
  std::map<Identity, RecordPtr> identity;
  std::vector<RecordPtr> inserted_in_transaction;
  std::vector<RecordPtr> deleted_in_transaction;

  void check() const {
    if (failed) {
      throw Error("a statement of this session failed; roll the session back or close it before using it again");
    }
  }

  // Statements wait in the batch until a result is needed; send() runs them with one round trip.
  struct Queued {
    Statement statement;
    std::function<void(Rows&)> done;  // runs with the statement's result, in statement order
  };
  std::vector<Queued> batch;

  void queue(std::string sql, std::vector<Param> params = {}, std::function<void(Rows&)> done = {}) {
    batch.push_back({{std::move(sql), std::move(params)}, std::move(done)});
  }

  // Sends the batch (after BEGIN when no transaction is open yet) and runs the completions of the
  // statements that succeeded; then throws the first error: a completion's, else the statement's.
  void send() {
    check();
    if (batch.empty()) return;
    auto work = std::move(batch);
    batch.clear();
    const bool opened = !connection;
    if (opened) connection = pool->checkout();
    std::vector<Statement> statements;
    statements.reserve(work.size() + 1);
    if (opened) statements.push_back({"BEGIN", {}});
    for (auto& w : work) statements.push_back(std::move(w.statement));
    auto result = connection->exec_batch(statements);
    const std::size_t skip = opened ? 1 : 0;
    if (result.error) {
      if (result.results.size() < skip) {
        connection.release();  // no transaction began
        std::rethrow_exception(result.error);
      }
      failed = true;
    }
    std::exception_ptr first;
    for (std::size_t i = skip; i < result.results.size(); ++i) {
      const auto& done = work[i - skip].done;
      if (!done) continue;
      try {
        done(result.results[i]);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    if (result.error) std::rethrow_exception(result.error);
  }

  // Statements queued before an error in building the next one still run, as they would have one
  // by one; a failure among them is the error reported.
  void send_then_rethrow() {
    auto error = std::current_exception();
    send();
    std::rethrow_exception(error);
  }

  Rows run(std::string_view sql, const std::vector<Param>& params = {}) {
    check();
    Rows out;
    queue(std::string(sql), params, [&out](Rows& rows) { out = std::move(rows); });
    send();
    return out;
  }

  RecordPtr adopt(const Table& table, const Rows& rows, std::size_t row) {
    std::vector<std::size_t> from(table.columns().size());
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
      auto it = std::find(rows.columns.begin(), rows.columns.end(), table.columns()[i].name);
      if (it == rows.columns.end()) throw Error("result lacks column " + table.columns()[i].name);
      from[i] = static_cast<std::size_t>(it - rows.columns.begin());
    }
    auto key = rows.rows[row][from[table.primary_key_position()]].value_or("");
    if (auto it = identity.find({&table, key}); it != identity.end()) return it->second;
    auto record = make_record(table);
    fill(*record, rows, row, from);
    identity.emplace(Identity{&table, key}, record);
    return record;
  }

  static void fill(Record& record, const Rows& rows, std::size_t row, const std::vector<std::size_t>& from) {
    const auto& columns = record.table().columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      record.values_[i] = detail::from_text(columns[i], rows.rows[row][from[i]]);
      record.given_[i] = true;
      record.changed_[i] = false;
    }
    record.persistent_ = true;
  }

  static void refresh(Record& record, const Rows& rows) {
    if (rows.empty()) throw Error(record.table().record() + " " + record.key() + " no longer exists");
    std::vector<std::size_t> from(rows.columns.size());
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = i;  // RETURNING lists the table's columns in order
    fill(record, rows, 0, from);
  }

  static Statement select(const Table& table, const Filters& filters) {
    Statement out{"SELECT " + column_list(table) + " FROM " + quote_ident(table.name()), {}};
    for (std::size_t i = 0; i < filters.size(); ++i) {
      const auto& column = table.column(filters[i].first);
      out.sql += i == 0 ? " WHERE " : " AND ";
      if (filters[i].second.is_null()) {
        out.sql += quote_ident(column.name) + " IS NULL";
      } else {
        out.params.push_back(detail::to_param(column, filters[i].second));
        out.sql += quote_ident(column.name) + " = $" + std::to_string(out.params.size());
      }
    }
    return out;
  }

  std::vector<RecordPtr> adopt_all(const Table& table, const Rows& rows) {
    std::vector<RecordPtr> out;
    out.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) out.push_back(adopt(table, rows, r));
    return out;
  }

  std::vector<RecordPtr> query(const Table& table, const Filters& filters) {
    auto statement = select(table, filters);
    return adopt_all(table, run(statement.sql, statement.params));
  }

  // Defaults computed here; a sequence's next value is queued, and set when the batch is sent.
  void apply_defaults(const RecordPtr& record) {
    const auto& columns = record->table().columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (record->given_[i]) continue;
      const auto& d = columns[i].app_default;
      switch (d.kind) {
        case AppDefault::Kind::none: continue;
        case AppDefault::Kind::uuid4: record->values_[i] = new_uuid(); break;
        case AppDefault::Kind::value: record->values_[i] = d.value; break;
        case AppDefault::Kind::sequence:
          queue("SELECT nextval($1::regclass)", {quote_ident(d.sequence)}, [record, i](Rows& rows) {
            record->values_[i] = detail::from_text(record->table().columns()[i], rows.rows.at(0).at(0));
            record->given_[i] = true;
          });
          continue;
      }
      record->given_[i] = true;
    }
  }

  void insert(const RecordPtr& record) {
    const auto& table = record->table();
    std::string names;
    std::string values;
    std::vector<Param> params;
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
      if (!record->given_[i]) continue;
      if (!params.empty()) {
        names += ", ";
        values += ", ";
      }
      params.push_back(detail::to_param(table.columns()[i], record->values_[i]));
      names += quote_ident(table.columns()[i].name);
      values += '$';  // appended piecewise: GCC 12 at -O3 warns (-Wrestrict) on "$" + std::string
      values += std::to_string(params.size());
    }
    std::string sql = "INSERT INTO " + quote_ident(table.name());
    sql += params.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + values + ")";
    sql += " RETURNING " + column_list(table);
    queue(std::move(sql), std::move(params), [this, record](Rows& rows) {
      refresh(*record, rows);
      identity.emplace(Identity{&record->table(), record->key()}, record);
      inserted_in_transaction.push_back(record);
    });
  }

  void update(const RecordPtr& record) {
    const auto& table = record->table();
    const auto key_position = table.primary_key_position();
    if (record->changed_[key_position]) {
      throw std::invalid_argument("the primary key of a stored " + table.record() + " cannot change");
    }
    std::string sets;
    std::vector<Param> params;
    bool touched = false;
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
      if (!record->changed_[i]) continue;
      if (!sets.empty()) sets += ", ";
      params.push_back(detail::to_param(table.columns()[i], record->values_[i]));
      sets += quote_ident(table.columns()[i].name) + " = $" + std::to_string(params.size());
      if (table.columns()[i].touch_on_update) touched = true;
    }
    if (!touched) {
      for (const auto& c : table.columns()) {
        if (c.touch_on_update) sets += ", " + quote_ident(c.name) + " = now()";
      }
    }
    params.push_back(record->key());
    std::string sql = "UPDATE " + quote_ident(table.name()) + " SET " + sets + " WHERE " +
                      quote_ident(table.primary_key().name) + " = $" + std::to_string(params.size()) +
                      " RETURNING " + column_list(table);
    queue(std::move(sql), std::move(params), [record](Rows& rows) { refresh(*record, rows); });
  }

  // A row to delete: its table and key, and its record when the session holds one.
  struct Doomed {
    const Table* table;
    std::string key;
    RecordPtr record;
  };
  // The rows a deletion cascades to, per row and relationship, found before any is deleted.
  using Cascades = std::map<std::pair<Identity, const Relationship*>, std::vector<Doomed>>;

  // Finds the cascades of the records to delete, the keys of a generation of rows per round
  // trip. The first goes with the statements already queued, so it sees their rows.
  Cascades find_cascades() {
    Cascades found;
    std::set<Identity> explored;
    std::vector<Doomed> generation;
    for (const auto& record : deleting) generation.push_back({&record->table(), record->key(), record});
    while (!generation.empty()) {
      std::vector<Doomed> next;
      bool queried = false;
      for (const auto& row : generation) {
        if (row.record && !row.record->persistent_) continue;
        Identity id{row.table, row.key};
        if (!explored.insert(id).second) continue;
        for (const auto* relationship : deletion_order(*row.table)) {
          if (relationship->cascade != Cascade::all_delete_orphan) continue;
          const auto* child_table = &Base().table(relationship->child_table);
          queue("SELECT " + quote_ident(child_table->primary_key().name) + "::text FROM " +
                    quote_ident(child_table->name()) + " WHERE " + quote_ident(relationship->foreign_key) + " = $1",
                {row.key}, [this, &found, &next, child_table, branch = std::make_pair(id, relationship)](Rows& rows) {
                  auto& children = found[branch];
                  for (const auto& r : rows.rows) {
                    Doomed child{child_table, r.at(0).value_or(""), nullptr};
                    if (auto it = identity.find({child_table, child.key}); it != identity.end()) child.record = it->second;
                    children.push_back(child);
                    next.push_back(std::move(child));
                  }
                });
          queried = true;
        }
      }
      if (queried) send();
      generation = std::move(next);
    }
    return found;
  }

  // Queues a row's deletion with the relationship behaviours of its table: cascading children
  // deleted first, depth first, set-null children detached.
  void remove_row(const Doomed& row, const Cascades& found, std::set<Identity>& removing) {
    if (row.record && !row.record->persistent_) return;
    Identity id{row.table, row.key};
    if (!removing.insert(id).second) return;
    for (const auto* relationship : deletion_order(*row.table)) {
      const auto& child_table = Base().table(relationship->child_table);
      if (relationship->cascade == Cascade::all_delete_orphan) {
        if (auto it = found.find({id, relationship}); it != found.end()) {
          for (const auto& child : it->second) remove_row(child, found, removing);
        }
      } else {
        detach_children(child_table, relationship->foreign_key, row.key);
      }
    }
    queue("DELETE FROM " + quote_ident(row.table->name()) + " WHERE " +
              quote_ident(row.table->primary_key().name) + " = $1",
          {row.key}, [this, row](Rows&) {
            if (!row.record) return;
            row.record->persistent_ = false;
            row.record->deleted_ = true;
            identity.erase({row.table, row.key});
            deleted_in_transaction.push_back(row.record);
          });
  }

  // The set-null behaviour: the children stay, without their parent.
  void detach_children(const Table& child_table, const std::string& foreign_key, const std::string& key) {
    std::string sql = "UPDATE " + quote_ident(child_table.name()) + " SET " + quote_ident(foreign_key) + " = NULL";
    for (const auto& c : child_table.columns()) {
      if (c.touch_on_update) sql += ", " + quote_ident(c.name) + " = now()";
    }
    sql += " WHERE " + quote_ident(foreign_key) + " = $1";
    queue(std::move(sql), {key}, [this, &child_table, position = child_table.require(foreign_key), key](Rows&) {
      for (auto& [id, record] : identity) {
        if (id.first == &child_table && record->values_[position] == Json(key)) {
          record->values_[position] = nullptr;
        }
      }
    });
  }

  // Sends pending work with as few round trips as its results allow: next sequence values, then
  // inserts, updates and the first search for cascading rows, a round trip per further generation
  // of them, then the deletions, with COMMIT when asked.
  void flush(bool then_commit = false) {
    check();
    // Statements of a flush that ended early are never sent by a later one.
    struct Clear {
      std::vector<Queued>& batch;
      ~Clear() { batch.clear(); }
    } clear{batch};
    // Records reachable through collections: new children are saved with their parent, members
    // removed from a loaded collection are orphans. Breadth first, so records keep the order in
    // which they were added and children the order of their collection.
    std::vector<RecordPtr> to_insert;
    std::deque<RecordPtr> work(pending.begin(), pending.end());
    for (const auto& [id, record] : identity) work.push_back(record);
    std::vector<RecordPtr> visited;
    std::unordered_set<const Record*> seen;
    std::unordered_set<const Record*> members;  // in some collection now
    std::vector<std::pair<RecordPtr, const Relationship*>> dropped;
    while (!work.empty()) {
      auto record = work.front();
      work.pop_front();
      if (record->deleted_ || !seen.insert(record.get()).second) continue;
      visited.push_back(record);
      if (!record->persistent_) to_insert.push_back(record);
      for (auto& [name, collection] : record->collections_) {
        const auto& relationship = record->table().relationship(name);
        for (const auto& child : collection.items) {
          if (&child->table() != &Base().table(relationship.child_table)) {
            throw std::invalid_argument(name + " holds " + relationship.child_table + " records only");
          }
          members.insert(child.get());
          work.push_back(child);
        }
        if (!collection.loaded) continue;
        for (const auto& old : collection.snapshot) {
          if (!contains(collection.items, old) && old->persistent_) dropped.emplace_back(old, &relationship);
        }
      }
    }
    // A member dropped from one collection and appended to another moves to its new parent.
    for (const auto& [old, relationship] : dropped) {
      if (members.count(old.get())) continue;
      if (relationship->cascade == Cascade::all_delete_orphan) {
        if (!contains(deleting, old)) deleting.push_back(old);
      } else {
        old->set(relationship->foreign_key, nullptr);
      }
    }
    // Keep the order in which records were added, parents' tables first.
    std::stable_sort(to_insert.begin(), to_insert.end(), [&](const RecordPtr& a, const RecordPtr& b) {
      return table_rank(a->table()) < table_rank(b->table());
    });
    try {
      for (const auto& record : to_insert) apply_defaults(record);
    } catch (...) {
      send_then_rethrow();
    }
    send();
    // Children take their parent's key.
    for (const auto& record : visited) {
      for (auto& [name, collection] : record->collections_) {
        const auto& relationship = record->table().relationship(name);
        for (const auto& child : collection.items) {
          auto position = child->table().require(relationship.foreign_key);
          if (child->values_[position] != Json(record->key())) child->set(relationship.foreign_key, record->key());
        }
      }
    }
    try {
      for (const auto& record : to_insert) insert(record);
      // Rows inserted now are not persistent yet, and come back fresh from RETURNING.
      const std::unordered_set<RecordPtr> skip_update(deleting.begin(), deleting.end());
      for (const auto& record : visited) {
        if (record->persistent_ && record->modified() && !skip_update.count(record)) update(record);
      }
    } catch (...) {
      send_then_rethrow();
    }
    const auto found = find_cascades();
    std::set<Identity> removing;
    for (const auto& record : deleting) remove_row({&record->table(), record->key(), record}, found, removing);
    if (then_commit && (connection || !batch.empty())) queue("COMMIT");
    send();
    // Deleted rows leave the collections that held them, so that no later flush saves them again.
    // A new record's collections hold all its rows; one that was never loaded still lacks the
    // rows stored before, and is loaded on first use.
    auto gone = [](const RecordPtr& r) { return r->deleted_; };
    const std::unordered_set<RecordPtr> inserted(to_insert.begin(), to_insert.end());
    for (const auto& record : visited) {
      for (auto& [name, collection] : record->collections_) {
        std::erase_if(collection.items, gone);
        if (record->persistent_ && inserted.count(record)) collection.loaded = true;
        if (collection.loaded) collection.snapshot = collection.items;
      }
    }
    pending.clear();
    deleting.clear();
  }

  void end_transaction(bool committed) {
    if (!committed) {
      for (const auto& r : inserted_in_transaction) r->persistent_ = false;
      for (const auto& r : deleted_in_transaction) {
        r->persistent_ = true;
        r->deleted_ = false;
      }
      identity.clear();
      pending.clear();
      deleting.clear();
    }
    if (committed) {
      for (const auto& r : deleted_in_transaction) r->deleted_ = false;  // now simply transient
    }
    inserted_in_transaction.clear();
    deleted_in_transaction.clear();
    connection.release();
    failed = false;
  }
};

Session::Session(Pool& pool) : impl_(std::make_unique<Impl>(pool)) {}
Session::~Session() { close(); }
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Session::add(const RecordPtr& record) {
  if (record->persistent_) {
    // A record from an earlier session joins this one, so its changes are flushed here.
    impl_->identity.emplace(Impl::Identity{&record->table(), record->key()}, record);
    return;
  }
  if (!contains(impl_->pending, record)) impl_->pending.push_back(record);
}

void Session::remove(const RecordPtr& record) {
  auto& pending = impl_->pending;
  if (auto it = std::find(pending.begin(), pending.end(), record); it != pending.end()) {
    pending.erase(it);
    return;
  }
  if (!record->persistent_) throw std::invalid_argument("a " + record->table().record() + " not stored cannot be deleted");
  if (!contains(impl_->deleting, record)) impl_->deleting.push_back(record);
  impl_->identity.emplace(Impl::Identity{&record->table(), record->key()}, record);
}

void Session::flush() { impl_->flush(); }

void Session::commit() {
  impl_->flush(true);
  impl_->end_transaction(true);
}

void Session::rollback() {
  if (impl_->connection) {
    try {
      impl_->connection->exec("ROLLBACK");
    } catch (const Error&) {
      // A dead connection has no transaction left to roll back; the pool drops it.
    }
  }
  impl_->end_transaction(false);
}

void Session::close() noexcept {
  if (!impl_) return;
  try {
    rollback();
  } catch (...) {
    impl_->connection.release();
  }
  impl_->identity.clear();
}

RecordPtr Session::get(const Table& table, const std::string& key) {
  if (auto it = impl_->identity.find({&table, key}); it != impl_->identity.end()) return it->second;
  auto found = impl_->query(table, {{table.primary_key().name, key}});
  return found.empty() ? nullptr : found.front();
}

std::vector<RecordPtr> Session::find(const Table& table, const Filters& filters) {
  return impl_->query(table, filters);
}

std::vector<RecordPtr>& Session::children(const RecordPtr& parent, std::string_view relationship_name) {
  const auto& relationship = parent->table().relationship(relationship_name);
  auto& items = parent->collection(relationship_name);
  auto& collection = parent->collections_.find(relationship.name)->second;
  if (!collection.loaded && parent->persistent_) {
    auto loaded = impl_->query(Base().table(relationship.child_table), {{relationship.foreign_key, parent->key()}});
    for (const auto& extra : items) {
      if (!contains(loaded, extra)) loaded.push_back(extra);
    }
    collection.snapshot.clear();
    for (const auto& r : loaded) {
      if (r->persistent_) collection.snapshot.push_back(r);
    }
    items = std::move(loaded);
    collection.loaded = true;
  }
  return items;
}

RecordPtr Session::parent(const RecordPtr& child, std::string_view reference) {
  const auto& column = child->table().reference(reference);
  const auto& value = child->get(column.name);
  if (value.is_null()) return nullptr;
  return get(Base().table(column.references), value.get<std::string>());
}

Rows Session::execute(std::string_view sql, const std::vector<Param>& params) { return impl_->run(sql, params); }

}  // namespace quorvane::db
