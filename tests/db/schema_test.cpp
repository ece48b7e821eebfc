/*
 * Checks the parts of the database layer that these tests reach without opening a connection:
 * enumeration metadata, the table registry, SQL quoting, password masking and records that belong
 * to no session. The registry tests walk the tables behind Base() in their stored order and
 * compare what parent and child say about one another. The text helpers run over pairs of input
 * and expected output, with the input as trace so that a failure names its case.
 */
#include "quorvane/db/schema.hpp"

#include <set>

#include <gtest/gtest.h>

#include "quorvane/db/pool.hpp"
#include "quorvane/db/record.hpp"

namespace quorvane::db {
namespace {

TEST(EnumTypeTest, NamesAndLabelsFollowTheEnumeration) {
  const auto& feedback = EnumTraits<FeedbackStatus>::type();
  EXPECT_EQ(feedback.type_name(), "feedbackstatus");
  EXPECT_EQ(feedback.labels(), (std::vector<std::string>{"new", "acknowledged", "resolved"}));
  EXPECT_EQ(label(FeedbackStatus::new_), "new");
  EXPECT_EQ(label(DeploymentPlanStatus::provisioned_stopped), "provisioned_stopped");
  EXPECT_EQ(EnumTraits<PreviewSessionStatus>::type().type_name(), "previewsessionstatus");
  EXPECT_EQ(feedback.index_of("resolved"), 2u);
  EXPECT_EQ(feedback.index_of("open"), std::string_view::npos);
}

// A table's name enters the seen set after its columns are checked, so a reference must point to a
// table earlier in the list; a table that refers to itself would fail too.
TEST(SchemaTest, RegistryIsCompleteAndOrderedParentsFirst) {
  const auto& base = Base();
  EXPECT_EQ(base.enums.size(), 13u);
  ASSERT_EQ(base.tables.size(), 26u);
  std::set<std::string> seen;
  for (const auto* table : base.tables) {
    SCOPED_TRACE(table->name());
    for (const auto& c : table->columns()) {
      if (!c.references.empty()) {
        EXPECT_TRUE(seen.count(c.references)) << c.name << " before its parent";
      }
    }
    // A link is described on both sides. The child's foreign key column has to name this table and
    // carry the same back reference name, or navigation up and down would disagree.
    for (const auto& r : table->relationships()) {
      const auto& child = base.table(r.child_table);
      EXPECT_EQ(child.column(r.foreign_key).references, table->name());
      EXPECT_EQ(child.column(r.foreign_key).reference_name, r.back_reference);
    }
    EXPECT_TRUE(seen.insert(table->name()).second);
  }
  EXPECT_THROW(base.table("no_such_table"), std::invalid_argument);
}

TEST(SchemaTest, OnlyRefNumberHasBothKindsOfDefault) {
  std::vector<std::string> both;
  for (const auto* table : Base().tables) {
    for (const auto& c : table->columns()) {
      if (!c.server_default.empty() && c.app_default.kind != AppDefault::Kind::none) {
        both.push_back(table->name() + "." + c.name);
      }
    }
  }
  EXPECT_EQ(both, std::vector<std::string>{"projects.ref_number"});
}

TEST(SqlTextTest, IdentifiersAndLiteralsAreQuoted) {
  struct Case {
    std::string input;
    std::string ident;
    std::string literal;
  };
  // Just the enclosing quote character is doubled: it's keeps its apostrophe as an identifier but
  // becomes 'it''s' as a literal. Empty input still yields a pair of quotes.
  const std::vector<Case> cases = {
      {"plain", "\"plain\"", "'plain'"},
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"", "\"\"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(quote_ident(c.input), c.ident);
    EXPECT_EQ(quote_literal(c.input), c.literal);
  }
}

TEST(RedactPasswordTest, HidesEveryFormOfPassword) {
  struct Case {
    std::string url;
    std::string redacted;
  };
  // The password in a URL runs from the first colon of the user part to the @, so p%40ss:w is
  // masked whole. In the key and value form blanks after the equals sign are skipped, which makes
  // host=db the password where nothing else follows password=.
  const std::vector<Case> cases = {
      {"postgresql://user:secret@db:5432/app", "postgresql://user:***@db:5432/app"},
      {"postgresql://user@db/app", "postgresql://user@db/app"},
      {"postgres://user:p%40ss:w@db/app?sslmode=require", "postgres://user:***@db/app?sslmode=require"},
      {"postgresql://db/app?user=u&password=secret&x=1", "postgresql://db/app?user=u&password=***&x=1"},
      {"host=db user=u password=secret dbname=app", "host=db user=u password=*** dbname=app"},
      {"host=db password='a b' dbname=app", "host=db password=*** dbname=app"},
      {"host=db password = secret", "host=db password = ***"},
      {"password= host=db", "password= ***"},
      {"postgresql://user:secret@db", "postgresql://user:***@db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_password(c.url), c.redacted);
  }
}

TEST(RecordTest, RejectsUnknownColumnsAndMismatchedReads) {
  auto p = make_record(tables::Project);
  EXPECT_THROW(p->set("no_such_column", 1), std::invalid_argument);
  EXPECT_THROW(p->set("bid_status", PortfolioStatus::built), std::invalid_argument);
  p->set("bid_status", BidStatus::plan_sent);
  EXPECT_EQ(p->get_string("bid_status"), "plan_sent");
  EXPECT_EQ(p->get_enum<BidStatus>("bid_status"), BidStatus::plan_sent);
  EXPECT_THROW(p->get_int("bid_status"), std::invalid_argument);
  EXPECT_THROW(p->get_string("title"), std::invalid_argument);  // unset reads as null
  EXPECT_TRUE(p->is_null("title"));
  EXPECT_THROW(p->collection("instructions"), std::invalid_argument);
  EXPECT_FALSE(p->persistent());
}

TEST(RecordTest, NewUuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Index 19 opens the fourth group and carries the variant, which is 8, 9, a or b for this kind
    // of UUID.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quorvane::db
