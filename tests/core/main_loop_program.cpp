// Serves the main loop on the main thread, as the programs do.
//   main_loop_program stop <code>  another loop calls StopMain(code)
//   main_loop_program first-id     prints the process's first operation id
//   main_loop_program names        prints a launched loop's thread name and
//                                  the main thread's name while it serves the main loop
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/work_loop.h"

using corvane::Core::WorkLoop;

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "first-id") == 0) {
    auto loop = WorkLoop::Create("ids");
    loop->Launch(1);
    std::printf("%llu\n", static_cast<unsigned long long>(loop->PerformAfter(1000, [] {})));
    loop->Terminate(true);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "names") == 0) {
    char name[16] = {};
    auto loop = WorkLoop::Create("wl:conn_id:123456789");
    loop->Launch(1);
    loop->PerformSync([&] { ::pthread_getname_np(::pthread_self(), name, sizeof name); });
    loop->Terminate(true);
    std::printf("%s\n", name);
    WorkLoop::GetMain()->Perform([&] {
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      WorkLoop::StopMain(0);
    });
    WorkLoop::RunMain();
    std::printf("%s\n", name);
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "stop") != 0) return 100;
  const int code = std::atoi(argv[2]);
  WorkLoop::GetMain();
  bool ran_last = false;
  auto other = WorkLoop::Create("stopper");
  other->Launch(1);
  other->PerformAfter(20, [&] {
    WorkLoop::GetMain()->Perform([&] { ran_last = true; });
    WorkLoop::StopMain(code);
  });
  const int result = WorkLoop::RunMain();
  other->Terminate(false);
  if (WorkLoop::GetMain()->OnThread()) return 101;
  return ran_last ? result : 102;
}
