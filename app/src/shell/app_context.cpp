/*
 * Builds the application context, directly or on a short-lived thread with a larger stack, and
 * recognises the page's own addresses. The job lives on the stack of build_app_context, which
 * joins the thread before it reads the result, so no lock is needed.
 */
#include "shell/app_context.h"

#include <pthread.h>

#include <cstring>

#include "shell/tray/tray_icon_paint.h"
#include "zorv/version.h"

namespace zorv::shell {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct Job {
  const AssetTable* assets;
  std::optional<Result<AppContext>> result;
};

void* build_on_thread(void* p) {
  auto* job = static_cast<Job*>(p);
  job->result = make_app_context(*job->assets);
  return nullptr;
}

}  // namespace

Result<AppContext> make_app_context(const AssetTable& assets) {
  if (assets.find("/index.html") == nullptr) return fail("the embedded page has no /index.html");
  AppContext context;
  context.version = ZORV_VERSION;
  context.window_icon = paint_tray_icon(IconState::Idle, 0).rgba;
  // Only the address is kept: the table must outlive the context and its copies.
  context.assets = &assets;
  return context;
}

Result<AppContext> build_app_context(const AssetTable& assets) {
  Job job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // pthread_create returns the error number and doesn't set errno, hence `err` below.
  const int err = pthread_create(&thread, &attr, &build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0)
    return fail(Error::from_errno(err, "can't start the thread of the application context"));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

bool is_app_uri(std::string_view uri) {
  return uri == kAppOrigin ||
         (uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
          uri[kAppOrigin.size()] == '/');
}

}  // namespace zorv::shell
