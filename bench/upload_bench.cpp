// Upload throughput: the tool's upload job (FtpJobThread, image type, into
// "/tmp") against curl's FTP upload of the same files to the same simulated
// device, alternating the two so that both see the same machine load.
//
//   bench_upload --port N --root DEVICE_ROOT [--sizes 8,64] [--reps 5]
//                [--curl /usr/bin/curl] [--out FILE]
//
// The job's own trace lines go to standard output; the result section goes
// to --out and standard error. Exit status 1 when any measured upload
// failed (the table still shows what was measured), 2 for bad usage.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "settings/settings.h"
#include "bench/bench_support.h"
#include "transfer/ftp_job_thread.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMB = 1e6;
constexpr std::uintmax_t kMiB = 1024 * 1024;

struct Setup {
    std::string port;
    std::string root;
    std::string password;
    std::string curl;
};

// One timed upload: seconds, or a negative value when it failed.
using Upload = double (*)(const Setup&, const std::string& localPath, const std::string& name);

bool storedWhole(const Setup& setup, const std::string& name, std::uintmax_t bytes) {
    std::error_code error;
    return fs::file_size(setup.root + "/tmp/" + name, error) == bytes && !error;
}

// The tool's upload job, timed from the start of its (already created)
// thread until the thread has stopped running. The owner here looks every
// millisecond; the dialog's own once-a-second look is not part of this.
double productUpload(const Setup& setup, const std::string& localPath, const std::string& name) {
    auto job = std::make_unique<FtpJobThread>();
    job->PrepareJob(FtpJobThread::kUploadJob);
    job->host = "127.0.0.1";
    job->port = wxString::FromUTF8(setup.port);
    job->password = wxString::FromUTF8(setup.password);
    job->remoteName = wxString::FromUTF8(name);
    job->localPath = wxString::FromUTF8(localPath);
    job->useSystemDir = 0;  // "/tmp", type 'I'
    const auto start = Clock::now();
    if (!startJob(*job)) return -1;
    const auto limit = start + std::chrono::seconds(120);
    while (job->IsRunning()) {
        if (Clock::now() > limit) return -1;  // the job is abandoned by its destructor
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// curl -T FILE ftp://127.0.0.1:PORT/tmp/NAME with root's password given on
// its standard input (-K -), so that it never shows on a command line.
// The time is curl's own time_total (connect to end of transfer).
double curlUpload(const Setup& setup, const std::string& localPath, const std::string& name) {
    const std::string url = "ftp://127.0.0.1:" + setup.port + "/tmp/" + name;
    std::vector<std::string> args = {setup.curl, "-sS", "-K", "-", "-T", localPath, "--max-time",
                                     "120", "-w", "%{time_total} %{size_upload}\n", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    const std::string config = "user = \"root:" + setup.password + "\"\n";
    const bool sent = write(in[1], config.data(), config.size()) ==
                      static_cast<ssize_t>(config.size());
    close(in[1]);
    std::string report;
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        report.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = -1, bytes = 0;
    if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(report.c_str(), "%lf %lf", &seconds, &bytes) != 2)
        return -1;
    return seconds;
}

void makeFile(const std::string& path, std::uintmax_t bytes) {
    std::mt19937_64 random(bytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(8192);
    for (std::uintmax_t written = 0; written < bytes;) {
        for (auto& word : block) word = random();
        const std::uintmax_t n = std::min<std::uintmax_t>(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

struct Series {
    std::vector<double> rates;  // MB/s of the good uploads
    int failed = 0;
};

void record(Series& series, const Setup& setup, Upload upload, const std::string& path,
            const std::string& name, std::uintmax_t bytes) {
    const double seconds = upload(setup, path, name);
    if (seconds > 0 && storedWhole(setup, name, bytes)) {
        series.rates.push_back(static_cast<double>(bytes) / kMB / seconds);
    } else {
        ++series.failed;
    }
}

std::string cell(const Series& s) {
    if (s.rates.empty()) return "failed";
    std::string text = bench::format("%7.1f (%.1f-%.1f)", bench::median(s.rates),
                                     bench::minimum(s.rates), bench::maximum(s.rates));
    if (s.failed > 0) text += bench::format(" %d failed", s.failed);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::parseOptions(argc, argv);
    Setup setup{bench::option(options, "port"), bench::option(options, "root"),
                quelvard::factoryPassword(), bench::option(options, "curl", "/usr/bin/curl")};
    const int reps = std::max(1, std::atoi(bench::option(options, "reps", "5").c_str()));
    const std::string out = bench::option(options, "out");
    std::vector<int> sizes;
    {
        std::istringstream list(bench::option(options, "sizes", "8,64"));
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
    }
    if (setup.port.empty() || setup.root.empty()) {
        std::cerr << "usage: bench_upload --port N --root DEVICE_ROOT [--sizes 8,64] [--reps 5]\n";
        return 2;
    }

    wxInitializer toolkit;
    if (!toolkit.IsOk()) {
        std::cerr << "bench_upload: cannot initialise the toolkit\n";
        return 2;
    }

    bench::TempDir dir("qv-bench-upload-");
    std::string table = bench::format(
        "Upload throughput: 127.0.0.1, simulated device with --flash-speed 0, MB = 10^6 bytes,\n"
        "median of %d uploads (min-max), product and curl alternating; the product's time runs\n"
        "from the job's start to its thread's end (looked at every 1 ms), curl's is its time_total\n"
        "  %-8s %-30s %-30s %s\n",
        reps, "file", "product upload job, MB/s", "curl -T, MB/s", "product/curl");
    bool warmed = false;
    int measured = 0, failed = 0;
    for (const int mib : sizes) {
        const std::uintmax_t bytes = static_cast<std::uintmax_t>(mib) * kMiB;
        const std::string path = dir.path() + "/upload-" + std::to_string(mib) + "MiB.bin";
        makeFile(path, bytes);
        if (!warmed) {  // first connection, page cache, device tree: not counted
            Series ignored;
            record(ignored, setup, productUpload, path, "warmup-product.bin", bytes);
            record(ignored, setup, curlUpload, path, "warmup-curl.bin", bytes);
            warmed = true;
        }
        Series product, curl;
        const std::string productName = "bench-product-" + std::to_string(mib) + ".bin";
        const std::string curlName = "bench-curl-" + std::to_string(mib) + ".bin";
        for (int rep = 0; rep < reps; ++rep) {
            std::cerr << "upload " << mib << " MiB, round " << rep + 1 << "/" << reps << "\n";
            if (rep % 2 == 0) {
                record(product, setup, productUpload, path, productName, bytes);
                record(curl, setup, curlUpload, path, curlName, bytes);
            } else {
                record(curl, setup, curlUpload, path, curlName, bytes);
                record(product, setup, productUpload, path, productName, bytes);
            }
        }
        measured += 2 * reps;
        failed += product.failed + curl.failed;
        const std::string ratio =
            product.rates.empty() || curl.rates.empty()
                ? "-"
                : bench::format("%.2f", bench::median(product.rates) / bench::median(curl.rates));
        table += bench::format("  %-8s %-30s %-30s %s\n", (std::to_string(mib) + " MiB").c_str(),
                               cell(product).c_str(), cell(curl).c_str(), ratio.c_str());
        fs::remove(path);
    }
    if (failed > 0)
        table += bench::format("  FAILED: %d of %d measured uploads did not store the whole file\n",
                               failed, measured);
    bench::writeSection(out, table + "\n");
    if (failed > 0) {
        std::cerr << "bench_upload: " << failed << " of " << measured
                  << " measured uploads failed; the figures above are incomplete\n";
        return 1;
    }
    return 0;
}
