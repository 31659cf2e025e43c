#include "secret/keyring_store.h"

#include <libsecret/secret.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "model/rel.h"

namespace zorv::secret {
namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

using Attributes = std::unique_ptr<GHashTable, void (*)(GHashTable*)>;

Attributes token_attributes() {
  Attributes a(g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref);
  g_hash_table_insert(a.get(), const_cast<char*>("service"), const_cast<char*>(kTokenService));
  g_hash_table_insert(a.get(), const_cast<char*>("username"), const_cast<char*>(kTokenUser));
  return a;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// One call in flight: shared by the waiting thread and the completion callback, which
// may outlive the wait when the service never answers even a cancellation.
struct Pending {
  GAsyncResult* result = nullptr;
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  (*pending)->result = G_ASYNC_RESULT(g_object_ref(result));
  delete pending;
}

gboolean on_limit(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// How long a cancelled call may take to report its end before it is given up.
constexpr guint kCancelGraceMs = 2000;

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
using Finish = std::function<void(GAsyncResult*)>;

// Starts a call on a main context of this thread's own, runs that context until the call
// completes, and hands its result to `finish`. False when the limit passed first.
bool run_call(std::chrono::milliseconds limit, const Start& start, const Finish& finish) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto pending = std::make_shared<Pending>();
  start(cancellable, on_done, new std::shared_ptr<Pending>(pending));

  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, on_limit, cancellable, nullptr);
  g_source_attach(timer, context);
  GSource* grace = nullptr;
  while (!pending->result) {
    if (g_cancellable_is_cancelled(cancellable) && grace == nullptr) {
      grace = g_timeout_source_new(kCancelGraceMs);
      g_source_set_callback(
          grace, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(grace, context);
    }
    g_main_context_iteration(context, TRUE);
    if (grace != nullptr && g_source_is_destroyed(grace)) break;  // given up
  }
  const bool timed_out = g_cancellable_is_cancelled(cancellable);
  if (pending->result && !timed_out) finish(pending->result);
  g_source_destroy(timer);
  g_source_unref(timer);
  if (grace) {
    g_source_destroy(grace);
    g_source_unref(grace);
  }
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return !timed_out;
}

Error error_of(GError* e) {
  Error out(e != nullptr && e->message != nullptr ? e->message : "the keyring failed");
  if (e) g_error_free(e);
  return out;
}

// Whether the service holds an entry of the token that is locked: looked for without
// unlocking anything, so that no prompt shows. False when the service can't tell.
bool locked_entry_there(std::chrono::milliseconds limit) {
  bool locked = false;
  Attributes attributes = token_attributes();
  (void)run_call(
      limit,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(nullptr, token_schema(), attributes.get(), SECRET_SEARCH_ALL, c, cb,
                              data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, result, &error);
        if (error != nullptr) g_error_free(error);
        for (GList* i = items; i != nullptr; i = i->next) {
          if (secret_item_get_locked(SECRET_ITEM(i->data))) locked = true;
        }
        g_list_free_full(items, g_object_unref);
      });
  return locked;
}

}  // namespace

Result<std::optional<std::string>> KeyringStore::read() {
  Result<std::optional<std::string>> out = fail("the keyring gave no answer");
  Attributes attributes = token_attributes();
  const bool answered = run_call(
      limit_,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookupv(token_schema(), attributes.get(), c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_finish(result, &error);
        if (error != nullptr) {
          out = fail(error_of(error));
          return;
        }
        if (value == nullptr) {
          out = std::optional<std::string>();
          return;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes, length);
        secret_value_unref(value);
        if (!is_valid_utf8(text)) {
          out = fail("the stored sign-in token isn't valid UTF-8 text");
          return;
        }
        out = std::optional<std::string>(std::move(text));
      });
  if (!answered) return fail("the keyring didn't answer within " + limit_text(limit_));
  // A locked keyring that could not be unlocked (no prompt, or one dismissed) answers as
  // if nothing were stored: the entry is there all the same, to be read once unlocked.
  if (out && !*out && locked_entry_there(limit_)) return fail("the keyring is locked");
  return out;
}

Result<void> KeyringStore::write(std::string_view secret) {
  Result<void> out = fail("the keyring gave no answer");
  Attributes attributes = token_attributes();
  // Stored as bytes with their length, so that nothing in the text cuts it short.
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const bool answered = run_call(
      limit_,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_storev_binary(token_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                      "Zorv Sync sign-in token", value, c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        if (secret_password_store_finish(result, &error)) {
          out = {};
        } else {
          out = fail(error_of(error));
        }
      });
  secret_value_unref(value);
  if (!answered) return fail("the keyring didn't answer within " + limit_text(limit_));
  return out;
}

Result<bool> KeyringStore::remove() {
  Result<bool> out = fail("the keyring gave no answer");
  Attributes attributes = token_attributes();
  const bool answered = run_call(
      limit_,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clearv(token_schema(), attributes.get(), c, cb, data);
      },
      [&](GAsyncResult* result) {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_finish(result, &error);
        if (error != nullptr) {
          out = fail(error_of(error));
        } else {
          out = removed != FALSE;
        }
      });
  if (!answered) return fail("the keyring didn't answer within " + limit_text(limit_));
  return out;
}

}  // namespace zorv::secret
