// `vorsa_test_helper`: the pieces of a fake worker that a shell script
// cannot do by itself, and a process that posix_spawns.
//
//   spawn-blocked FIFO         ignores SIGTERM and posix_spawns /bin/true with
//                              FIFO opened for reading as a file action: the
//                              vforked child blocks in that open, before its
//                              exec, and this process waits for it in vfork
//   fork-load SECONDS          forks a child that exits at once, reaps it,
//                              and goes on, for SECONDS at most
//   leader-exits               the first thread ends while a second one
//                              sleeps: the process lives on, its first
//                              thread a zombie
//   record ID KEY=JSON...      sets members of session ID's session.json
//                              (KEY=- removes one), written atomically
//   serve ID MODE              binds session ID's control socket and answers
//                              every ping: ok, wrong-id, wrong-request-id,
//                              wrong-version, error, or silent (reads the
//                              request and never answers)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/fs/atomic_write.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/socket.hpp"

extern char** environ;

namespace {

using namespace vorsa;

int fail(const std::string& what) {
  std::fprintf(stderr, "vorsa_test_helper: %s\n", what.c_str());
  return 2;
}

int spawn_blocked(const char* fifo) {
  ::signal(SIGTERM, SIG_IGN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 3, fifo, O_RDONLY, 0);
  pid_t pid;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  if (rc != 0) return fail(cat("posix_spawn: ", std::strerror(rc)));
  int status;
  ::waitpid(pid, &status, 0);
  return 0;
}

int fork_load(const char* seconds) {
  const time_t end = ::time(nullptr) + std::atoi(seconds);
  while (::time(nullptr) < end) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid < 0) return fail(cat("fork: ", std::strerror(errno)));
    int status;
    ::waitpid(pid, &status, 0);
  }
  return 0;
}

void* sleep_for_ever(void*) {
  for (;;) ::pause();
}

int leader_exits() {
  pthread_t sleeper;
  if (int rc = ::pthread_create(&sleeper, nullptr, sleep_for_ever, nullptr); rc != 0) {
    return fail(cat("pthread_create: ", std::strerror(rc)));
  }
  ::pthread_exit(nullptr);
}

int record(const Uuid& id, int argc, char** argv) {
  auto paths = Paths::discover();
  if (!paths) return fail(paths.error().to_string());
  const std::string path = paths->record(id);
  auto text = read_text_file(path);
  if (!text) return fail(text.error().to_string());
  nlohmann::json value = nlohmann::json::parse(*text);
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return fail("KEY=JSON expected: " + arg);
    std::string key = arg.substr(0, eq), json = arg.substr(eq + 1);
    if (json == "-") {
      value.erase(key);
    } else {
      value[key] = nlohmann::json::parse(json);
    }
  }
  if (auto st = atomic_write_json_value(path, value); !st) return fail(st.error().to_string());
  return 0;
}

int serve(const Uuid& id, const std::string& mode) {
  auto paths = Paths::discover();
  if (!paths) return fail(paths.error().to_string());
  const std::string path = paths->socket(id);
  ::umask(077);
  auto listener = listen_unix(path);
  if (!listener) return fail("bind " + path + ": " + listener.error().to_string());
  for (;;) {
    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    auto frame = read_frame(conn.get());
    if (!frame || !*frame) continue;
    auto request = frame_json<Request>(std::move(**frame));
    if (!request) continue;
    if (mode == "silent") {
      char byte;
      (void)::read(conn.get(), &byte, 1);  // until the prober gives up
      continue;
    }
    Response response = Response::success(request->request_id, {{"id", id.to_string()}, {"pong", true}});
    if (mode == "wrong-id") response.result = {{"id", Uuid::new_v4().to_string()}, {"pong", true}};
    if (mode == "wrong-request-id") response.request_id = Uuid::new_v4().to_string();
    if (mode == "wrong-version") response.version = 2;
    if (mode == "error") response = Response::error(request->request_id, "not today");
    (void)write_json(conn.get(), response);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "spawn-blocked") return spawn_blocked(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "leader-exits") return leader_exits();
  if (argc == 3 && std::string(argv[1]) == "fork-load") return fork_load(argv[2]);
  if (argc >= 3) {
    auto id = Uuid::parse(argv[2]);
    if (!id) return fail(id.error().to_string());
    if (std::string(argv[1]) == "record") return record(*id, argc - 3, argv + 3);
    if (std::string(argv[1]) == "serve" && argc == 4) return serve(*id, argv[3]);
  }
  return fail("usage: spawn-blocked FIFO | leader-exits | fork-load SECONDS | record ID KEY=JSON... | serve ID MODE");
}
