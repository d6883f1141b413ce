// The secret store against the real Secret Service (the gnome-keyring of the sealed test run), and the
// in-memory store's failure injection.
#include "build_settings.hpp"
#include "runtime/runtime.hpp"
#include "store/keychain_gerror.hpp"
#include "store/keychain_store.hpp"
#include "store/memory_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

namespace store = corvelle::store;
namespace runtime = corvelle::runtime;
using store::StoreError;

namespace {

template <class T>
using Task = runtime::Task<T>;

// The process id keeps runs at the same time apart, and the suffix keeps test entries out of the
// application's own service name.
std::string test_service() { return std::string(corvelle::build::app_id) + ".test-" + std::to_string(getpid()); }

// Wraps the asynchronous store calls in block_on so that the cases read as plain sequences. The
// member order matters: service must exist before keychain is built from it, and rt, declared
// first, is destroyed last.
struct KeychainTest : ::testing::Test {
  runtime::Runtime rt{4};
  std::string service = test_service();
  store::SecretStoreHandle keychain = std::make_shared<store::KeychainStore>(service);

  store::Result<std::optional<std::string>> get(std::string entry) {
    return runtime::block_on(rt, store::get(keychain, std::move(entry)));
  }
  store::Result<void> set(std::string entry, std::string value) {
    return runtime::block_on(rt, store::set(keychain, std::move(entry), std::move(value)));
  }
  store::Result<void> remove(std::string entry) {
    return runtime::block_on(rt, store::remove(keychain, std::move(entry)));
  }
};

TEST(EntryName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The cases sit at the edges of the rule: 128 characters pass and 129 do not, and a dot is fine
  // inside a name but not at its start. The last name passes its length, 5, because a plain
  // literal would stop at the NUL and become the valid name "nul".
  Case const cases[] = {
      {"session", true},
      {"session-access", true},
      {"tarvel-token." + std::string(64, 'a'), true},
      {"a.b_c-D9", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".hidden", false},
      {"has blank", false},
      {"slash/name", false},
      {"colon:name", false},
      {"caf\u00e9", false},
      {std::string("nul\0x", 5), false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(store::is_valid_entry_name(c.name), c.ok) << c.name;
    // keychain_entry has to accept and refuse exactly the same names as the rule itself.
    EXPECT_EQ(bool(store::keychain_entry(c.name)), c.ok) << c.name;
  }
}

TEST_F(KeychainTest, RefusedNamesFailBeforeTheKeychain) {
  for (std::string name : {std::string(129, 'x'), std::string(), std::string(".x"), std::string("a b")}) {
    auto g = get(name);
    ASSERT_TRUE(g.has_error());
    EXPECT_EQ(g.error(), StoreError::invalid_name());
    // The value is an easily recognised text; the full comparison of the error below proves that
    // it is not repeated there.
    auto s = set(name, "value-that-must-not-leak");
    ASSERT_TRUE(s.has_error());
    EXPECT_EQ(s.error().text(), "that is not a name a secret can be kept under");
    EXPECT_EQ(remove(name).error(), StoreError::invalid_name());
  }
}

TEST_F(KeychainTest, StoreReadReplaceDelete) {
  std::string const entry = "round-trip";
  // Removing first gives a known start, and it succeeds whether or not the entry exists.
  ASSERT_TRUE(remove(entry));
  // Two layers: the Result tells whether the call worked, and the optional inside it whether there
  // was an entry.
  EXPECT_EQ(get(entry).value(), std::nullopt);  // absent reads as none

  ASSERT_TRUE(set(entry, "first"));
  EXPECT_EQ(get(entry).value(), "first");
  ASSERT_TRUE(set(entry, "second"));
  EXPECT_EQ(get(entry).value(), "second");

  ASSERT_TRUE(remove(entry));
  EXPECT_EQ(get(entry).value(), std::nullopt);
  EXPECT_TRUE(remove(entry));  // deleting an absent entry succeeds
}

TEST_F(KeychainTest, ValuesAreKeptExactly) {
  // Picked for what a careless conversion would damage: quotes and braces, multi-byte characters,
  // leading blanks and a final line break that trimming would lose, and 20000 bytes of length.
  std::string const values[] = {
      "{\"refreshToken\":\"r\",\"userId\":\"01HZY\"}",
      "gr\u00fc\u00dfe \u2014 \u65e5\u672c\u8a9e \U0001F600",
      "  spaces and\nline breaks\n",
      std::string(20000, 'k'),
  };
  for (auto const& v : values) {
    ASSERT_TRUE(set("exact", v));
    EXPECT_EQ(get("exact").value(), v);
  }
  ASSERT_TRUE(remove("exact"));
}

TEST_F(KeychainTest, EmptyValueReadsAsNone) {
  ASSERT_TRUE(set("empty", "something"));
  // The empty write goes over an existing value, so a store that merely ignored it would still
  // return "something".
  ASSERT_TRUE(set("empty", ""));
  EXPECT_EQ(get("empty").value(), std::nullopt);
  ASSERT_TRUE(remove("empty"));
}

TEST_F(KeychainTest, EntriesOfAnotherServiceAreSeparate) {
  auto other = std::make_shared<store::KeychainStore>(service + ".other");
  ASSERT_TRUE(set("shared-name", "mine"));
  ASSERT_TRUE(runtime::block_on(rt, store::set(other, "shared-name", "theirs")));
  EXPECT_EQ(get("shared-name").value(), "mine");
  EXPECT_EQ(runtime::block_on(rt, store::get(other, "shared-name")).value(), "theirs");
  ASSERT_TRUE(remove("shared-name"));
  // Removing the entry of one service must leave the entry of the same name under the other.
  EXPECT_EQ(runtime::block_on(rt, store::get(other, "shared-name")).value(), "theirs");
  ASSERT_TRUE(runtime::block_on(rt, store::remove(other, "shared-name")));
}

TEST_F(KeychainTest, ItemLayoutIsOneLabelledItemPerEntry) {
  ASSERT_TRUE(set("layout", "v1"));
  ASSERT_TRUE(set("layout", "v2"));
  // The table has no destroy functions, so it only borrows the strings; they must outlive the
  // search, and the unref frees the table alone.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer) service.c_str());
  g_hash_table_insert(attrs, (gpointer) "account", (gpointer) "layout");
  GError* error = nullptr;
  // Asks libsecret directly, past the store. Without SECRET_SEARCH_ALL only the first match would
  // come back, and the count below could not reveal a duplicate.
  GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  // The message is evaluated only when the assertion fails, which is when error is not null.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(g_list_length(items), 1u);  // the second write replaced the first
  gchar* label = secret_item_get_label(SECRET_ITEM(items->data));
  EXPECT_STREQ(label, ("layout." + service).c_str());
  g_free(label);
  // Drops the reference to each item as well as the list nodes; the label was a separate copy and
  // is freed on its own.
  g_list_free_full(items, g_object_unref);
  ASSERT_TRUE(remove("layout"));
}

// One task's writes and reads of its own entries.
Task<std::vector<std::string>> write_then_read(store::SecretStoreHandle keychain, std::string prefix) {
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) {
    std::string name = prefix + std::to_string(i);
    std::string value = "value of " + name;
    auto s = co_await store::set(keychain, name, value);
    auto g = co_await store::get(keychain, name);
    // A failed write, a failed read and an absent entry all become "?", so the list always has
    // eight elements and a mismatch shows at its own index.
    got.push_back(s && g && *g ? **g : "?");
  }
  // Removal waits for a second loop, so a task's eight entries exist side by side while it reads
  // them.
  for (int i = 0; i < 8; ++i) {
    std::string name = prefix + std::to_string(i);
    co_await store::remove(keychain, name);
  }
  co_return got;
}

TEST_F(KeychainTest, CallsFromManyTasksAtOnce) {
  // Several tasks at once, their calls on different blocking threads; each sees its own writes.
  std::vector<std::future<std::vector<std::string>>> futures;
  for (int t = 0; t < 4; ++t) {
    // use_future starts each task without waiting for it, so the four overlap; block_on would run
    // them one after another. The prefixes keep names apart, for instance "task2-5".
    futures.push_back(boost::asio::co_spawn(runtime::task_executor(rt.executor()),
                                            write_then_read(keychain, "task" + std::to_string(t) + "-"),
                                            boost::asio::use_future));
  }
  for (int t = 0; t < 4; ++t) {
    auto got = futures[t].get();
    ASSERT_EQ(got.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "value of task" + std::to_string(t) + "-" + std::to_string(i));
  }
}

TEST(KeychainFailure, GErrorsMapToReasons) {
  // The domain belongs to the key because GError codes are unique only within their domain. The
  // quarks come from function calls, so the table is built at run time.
  struct Case {
    GQuark domain;
    int code;
    std::string_view reason;
  };
  Case const cases[] = {
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "this system has no keychain this app can use"},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "this system has no keychain this app can use"},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "the keychain could not be opened"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "the keychain could not be opened"},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "the keychain could not be opened"},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "there is no such entry"},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, "the keychain failed"},
      {G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, "the keychain reported a failure"},
      {G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the keychain refused the entry's name"},
      {G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED, "the value is too long for this keychain"},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the keychain failed"},
  };
  for (auto const& c : cases) {
    GError* e = g_error_new_literal(c.domain, c.code, "x");
    // The error's own message, "x", must not reach the text: the reason follows from domain and
    // code. The error still belongs to the test, which frees it afterwards.
    EXPECT_EQ(store::keychain_error_text(store::keychain_failure_of(e)), c.reason) << c.code;
    g_error_free(e);
  }
}

// Keeps the concrete MemoryStore type so that cases can reach fail, crash, calls and entries,
// while the store functions take the same object as a handle.
struct MemoryStoreTest : ::testing::Test {
  runtime::Runtime rt{2};
  std::shared_ptr<store::MemoryStore> memory = std::make_shared<store::MemoryStore>();
};

TEST_F(MemoryStoreTest, InjectedFailuresReachTheCaller) {
  using Op = store::MemoryStore::Op;
  memory->fail(Op::set, StoreError::failed("the keychain could not be opened"));
  auto s = runtime::block_on(rt, store::set(memory, "session", "refresh-secret"));
  ASSERT_TRUE(s.has_error());
  EXPECT_EQ(s.error().text(), "the secret store failed: the keychain could not be opened");
  EXPECT_EQ(s.error().text().find("refresh-secret"), std::string::npos);
  EXPECT_TRUE(memory->entries().empty());

  // Passing nullopt takes the injected failure away again.
  memory->fail(Op::set, std::nullopt);
  ASSERT_TRUE(runtime::block_on(rt, store::set(memory, "session", "refresh-secret")));
  EXPECT_EQ(runtime::block_on(rt, store::get(memory, "session")).value(), "refresh-secret");
  // The refused call counts too: one failed set and one that worked make 2.
  EXPECT_EQ(memory->calls(Op::set), 2u);
}

TEST_F(MemoryStoreTest, ADyingBlockingCallIsInterrupted) {
  memory->crash(store::MemoryStore::Op::get, true);
  auto g = runtime::block_on(rt, store::get(memory, "session"));
  ASSERT_TRUE(g.has_error());
  EXPECT_EQ(g.error(), StoreError::failed("the call was interrupted"));
  memory->crash(store::MemoryStore::Op::remove, true);
  // reason is the bare text; text() puts "the secret store failed: " in front of it.
  EXPECT_EQ(runtime::block_on(rt, store::remove(memory, "session")).error().reason, "the call was interrupted");
}

// Cases that use the memory store in place of the keychain rely on these shared rules: a bad name
// is refused, an empty value reads as none, and removing an absent entry succeeds.
TEST_F(MemoryStoreTest, SameRulesAsTheKeychain) {
  EXPECT_EQ(runtime::block_on(rt, store::get(memory, ".x")).error(), StoreError::invalid_name());
  ASSERT_TRUE(runtime::block_on(rt, store::set(memory, "e", "")));
  EXPECT_EQ(runtime::block_on(rt, store::get(memory, "e")).value(), std::nullopt);
  EXPECT_TRUE(runtime::block_on(rt, store::remove(memory, "absent")));
}

}  // namespace
