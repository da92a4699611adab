#include "gui/backend/thread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/executor.h"
#include "gui/backend/files_state.h"

namespace ravik::backend {

namespace {

void run_backend_thread(EmitPair emit, Receiver<BackendCommand> commands, BackendThreadOptions options,
                        std::uint64_t repaint_handle) {
  std::optional<Executor> executor;
  try {
    // The blocking pool gets no cap of ours: SQLite, files and pictures never queue behind each other.
    executor.emplace(options.workers);
  } catch (const std::exception& e) {
    std::cerr << "[backend] не удалось запустить асинхронный исполнитель: " << e.what() << "\n";
    if (options.on_exit) options.on_exit();
    return;
  }
  // The window's lookups of local copies run on the blocking pool while it lives.
  const std::uint64_t check_pool = files_state().set_check_pool(executor->blocking());
  {
    // The loop itself runs on this thread; its spawned tasks on the workers.
    asio::io_context loop_io;
    BackendContext context{executor->workers(), executor->blocking(), std::move(options.loop)};
    asio::co_spawn(loop_io, spawn_backend_loop(std::move(emit), std::move(commands), std::move(context)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       std::cerr << "[backend] цикл команд прервался: " << ex.what() << "\n";
                     }
                   });
    loop_io.run();
    files_state().forget_check_pool(check_pool);
    executor.reset();
  }
  // Nothing of this backend runs any more: its repaint must not outlive it.
  files_state().forget_repaint_handle(repaint_handle);
  if (options.on_exit) options.on_exit();
}

}  // namespace

void spawn_backend(Sender<BackendEvent> events, RepaintHandle repaint, Receiver<BackendCommand> commands,
                   BackendThreadOptions options) {
  const std::uint64_t repaint_handle = files_state().set_repaint_handle(repaint);
  EmitPair emit{std::move(events), std::move(repaint)};
  // A thread that cannot start throws std::system_error, which ends the program.
  std::thread backend(run_backend_thread, std::move(emit), std::move(commands), std::move(options), repaint_handle);
  backend.detach();
}

}  // namespace ravik::backend
