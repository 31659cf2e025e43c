#include "shell/main_thread.h"

#include <glib.h>

namespace zorv::shell {

MainThread::~MainThread() {
  std::lock_guard l(mu_);
  if (source_ != 0) g_source_remove(source_);
}

void MainThread::post(std::function<void()> work) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(work));
  if (source_ == 0) {
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::drain, this, nullptr);
  }
}

int MainThread::drain(void* p) {
  auto* self = static_cast<MainThread*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(self->mu_);
    batch.swap(self->queue_);
    self->source_ = 0;
  }
  // Work posted while the batch runs queues behind it with a new wake-up.
  for (std::function<void()>& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace zorv::shell
