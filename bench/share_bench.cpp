// The local share server on a tmpfs, fetched by curl on 127.0.0.1: a 1 GiB
// file, the archive of that file, the archive of 20000 small files and a
// 1 GiB upload; in the same run nginx (its own temporary prefix and
// configuration) serves the same file to the same client. Prints MB/s or
// files/s, CPU seconds and this process's peak memory. Runs in a network
// namespace of its own whose only interface is loopback.
//
// Usage: share_bench [folder on a tmpfs, default /dev/shm] [MiB, default 1024]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "share/share.hpp"
#include "support/bench_support.hpp"
#include "support/curl.hpp"
#include "support/loopback_netns.hpp"

namespace fs = std::filesystem;
using namespace korvexa;
using namespace korvexa::bench;

namespace {

// Initialised before main runs, so the process has changed namespace before any engine, curl or
// nginx starts; child processes inherit it. The value itself is not read.
[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

constexpr int kRounds = 3;
constexpr std::uint16_t kNginxPort = 48700;

// CPU seconds a process has used, from /proc.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain spaces or brackets, so splitting
  // starts after the last closing one. Skipping the bracket and a space makes fields[0] the third
  // field of the line, which puts field 14 at index 11 and field 15 at index 12.
  auto close = stat.rfind(')');
  std::vector<std::string> fields;
  std::string cur;
  for (std::size_t i = close + 2; i < stat.size(); ++i) {
    if (stat[i] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += stat[i];
    }
  }
  // utime and stime are fields 14 and 15, counted from the pid.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // If the process is gone the text is empty, no fields are collected and at() throws. With 100
  // ticks a second, 200 user and 50 system ticks give 2.5 s.
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
};

// The best of a few curl runs; `cpu` measures the server.
template <class Cpu>
Run best(const std::vector<std::string>& args, Cpu cpu, int rounds = kRounds) {
  // The start value is slower than any real run, so the first success replaces it.
  Run out{1e9, 0};
  for (int i = 0; i < rounds; ++i) {
    const double c0 = cpu();
    const auto t0 = Clock::now();
    const int rc = test::run_program(args);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) throw std::runtime_error("curl failed: " + std::to_string(rc));
    // The CPU figure belongs to the fastest run, not to the cheapest one. The clock was read
    // before this, so the time cpu() takes stays out of the seconds.
    if (s < out.seconds) out = Run{s, cpu() - c0};
  }
  return out;
}

// With -f curl exits non-zero on an HTTP error status, so best() throws instead of timing an error
// page. The body goes to /dev/null to keep the client's disk work out of the figures.
std::vector<std::string> fetch(const std::string& url) {
  return {"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url};
}

// With no daemon and no master process, the forked pid is the one that serves, so process_cpu()
// sees all the work and a signal to it ends the server. The configuration stream is a temporary,
// closed at the end of its statement, so the file is complete before the fork. big.bin must
// already be in docroot, because the readiness probe fetches it.
pid_t start_nginx(const fs::path& prefix, const fs::path& docroot) {
  fs::create_directories(prefix / "logs");
  const fs::path conf = prefix / "nginx.conf";
  std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
                      << "pid " << (prefix / "nginx.pid").string() << ";\n"
                      << "error_log " << (prefix / "logs" / "error.log").string() << ";\n"
                      << "events { worker_connections 64; }\n"
                      << "http { access_log off; sendfile on; tcp_nopush on;\n"
                      << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
                      << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
                      << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
                      << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
                      << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
                      << "  server { listen 127.0.0.1:" << kNginxPort << "; root "
                      << docroot.string() << "; } }\n";
  pid_t pid = fork();
  if (pid == 0) {
    execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr);
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // Up to 200 probes with 20 ms pauses, so about 4 s plus curl's own time. Each asks for the first
  // byte only, not the whole file.
  for (int i = 0; i < 200; ++i) {
    if (test::run_program({"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", "-r", "0-0",
                           "http://127.0.0.1:" + std::to_string(kNginxPort) + "/big.bin"}) == 0)
      return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  throw std::runtime_error("nginx did not start (see " + (prefix / "logs").string() + ")");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
  std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  fs::path root = base / ("korvexa-share-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "src" / "small");
  // Declared outside the try so that the handler can stop the server; -1 means there is none to
  // stop.
  pid_t nginx = -1;
  try {
    // MiB to bytes: 1024 gives 1073741824, which the decimal MB of the speeds below count as about
    // 1073.7.
    const std::uint64_t bytes = mib << 20;
    write_random(root / "src" / "big.bin", bytes);
    for (int i = 0; i < 20000; ++i) {
      fs::path p = root / "src" / "small" / ("d" + std::to_string(i / 500)) /
                   ("f" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "small file " << i << '\n';
    }
    const double rss_before = peak_mib();
    // Installed before the engine starts: the share sees one made-up interface, 10 in the top byte
    // and 1 in the lowest (0x0A000001), and an empty optional from the second callback.
    share::set_network(
        [] {
          return std::vector<share::InterfaceAddress>{{"bench0", (10u << 24) | 1}};
        },
        [] { return std::optional<std::uint32_t>(); });
    Engine e = start_engine(root, "Alpha");
    // Blocks until the share has started, then takes it from the engine's shared slot; the cast
    // gives null if the slot holds another type.
    auto start = [&](std::vector<fs::path> paths, bool upload) {
      Result<> r = rt::block_on(share::start(e.shared(), std::move(paths), upload));
      if (!r) throw std::runtime_error("share: " + r.error().code);
      return std::dynamic_pointer_cast<share::Share>(e.inner().share.copy());
    };
    auto self_cpu = [] { return cpu_seconds(); };
    const double mb = static_cast<double>(bytes) / 1e6;

    // nginx and the share take turns, so both meet the same load of a busy
    // machine; the best round of each counts.
    nginx = start_nginx(root / "nginx", root / "src");
    // Uploads are allowed here because the upload run further down uses this same share and URL.
    share::SharePtr s = start({root / "src" / "big.bin"}, true);
    const std::string url = "http://127.0.0.1:" + std::to_string(s->port) + "/" + s->token + "/";
    Run ng{1e9, 0}, file{1e9, 0};
    for (int i = 0; i < kRounds; ++i) {
      // One fetch per call: the outer loop does the repeating, so that the two servers alternate.
      Run a = best(
          fetch("http://127.0.0.1:" + std::to_string(kNginxPort) + "/big.bin"),
          [&] { return process_cpu(nginx); }, 1);
      Run b = best(fetch(url + "f/0"), self_cpu, 1);
      if (a.seconds < ng.seconds) ng = a;
      if (b.seconds < file.seconds) file = b;
    }
    // The archive, beside nginx's file in the same way.
    Run ng_zip{1e9, 0}, zip{1e9, 0};
    // nginx is timed again and kept apart from the first series, so the archive's ratio compares
    // runs from the same rounds.
    for (int i = 0; i < kRounds; ++i) {
      Run a = best(
          fetch("http://127.0.0.1:" + std::to_string(kNginxPort) + "/big.bin"),
          [&] { return process_cpu(nginx); }, 1);
      Run b = best(fetch(url + "all.zip"), self_cpu, 1);
      if (a.seconds < ng_zip.seconds) ng_zip = a;
      if (b.seconds < zip.seconds) zip = b;
    }
    ::kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    // The pid has been reaped and may be reused, so a later exception must not signal it.
    nginx = -1;
    std::printf("nginx, %llu MiB file: %.2f s, %.0f MB/s, %.2f CPU s\n",
                static_cast<unsigned long long>(mib), ng.seconds, mb / ng.seconds, ng.cpu);
    // The ratio divides nginx's time by the share's, so above 1 the share is faster: 0.50 s
    // against 0.40 s prints 1.25. The peak is read after the archive rounds and covers them too.
    std::printf(
        "share, %llu MiB file: %.2f s, %.0f MB/s (%.2f x nginx), %.2f CPU s, peak memory %.0f MiB "
        "(%.0f MiB before the engine)\n",
        static_cast<unsigned long long>(mib), file.seconds, mb / file.seconds,
        ng.seconds / file.seconds, file.cpu, peak_mib(), rss_before);
    std::printf(
        "share, archive of the file: %.2f s, %.0f MB/s (%.2f x nginx's file, %.0f MB/s in the "
        "same rounds), %.2f CPU s, peak memory %.0f MiB\n",
        zip.seconds, mb / zip.seconds, ng_zip.seconds / zip.seconds, mb / ng_zip.seconds, zip.cpu,
        peak_mib());

    // -T sends the file as a PUT. RUSAGE_SELF leaves out child processes, so curl's own CPU time
    // is not counted.
    Run up = best({"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", "-T",
                   (root / "src" / "big.bin").string(), url + "up/big.bin"},
                  self_cpu);
    std::printf("share, %llu MiB upload: %.2f s, %.0f MB/s, %.2f CPU s, peak memory %.0f MiB\n",
                static_cast<unsigned long long>(mib), up.seconds, mb / up.seconds, up.cpu,
                peak_mib());

    // The new share has its own port and token, so the URL is built again from it.
    s = start({root / "src" / "small"}, false);
    const std::string small_url =
        "http://127.0.0.1:" + std::to_string(s->port) + "/" + s->token + "/all.zip";
    Run small = best(fetch(small_url), self_cpu);
    std::printf(
        "share, archive of 20000 small files: %.2f s, %.0f files/s, %.2f CPU s, peak "
        "memory %.0f MiB\n",
        small.seconds, 20000 / small.seconds, small.cpu, peak_mib());
    e.inner().stop_share();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "share_bench: %s\n", ex.what());
    // The check matters: kill() with -1 would signal every process this one is permitted to
    // signal.
    if (nginx > 0) {
      ::kill(nginx, SIGKILL);
      waitpid(nginx, nullptr, 0);
    }
    // Runs after nginx has been reaped, so it no longer writes under the folder being removed.
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
