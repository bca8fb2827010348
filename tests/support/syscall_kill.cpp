/*
 * Runs a program under strace to fault it at chosen system calls: it counts how often each call
 * occurs in one run, then reruns the program killed, stopped or delayed at the Nth occurrence.
 * Every strace command is wrapped in env, so that ASAN_OPTIONS gains detect_leaks=0; strace
 * follows forks (-f) and keeps quiet (-qq). kill_sweep and stop_sweep go through for_each_call,
 * which counts calls in one prepared folder and then gives each numbered call a fresh folder from
 * set_up, so every faulted run starts from the same state. run_stopped_at and
 * run_rotating_during_swap hold the program at a call while the test changes files, then let it go
 * on and collect its output.
 */
#include "tests/support/syscall_kill.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <sstream>

std::string strace_path()
{
    // "" when neither path holds an executable strace.
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::vector<std::string> strace_command(const std::vector<std::string>& options, const std::vector<std::string>& argv)
{
    const char* asan = getenv("ASAN_OPTIONS");
    // Appending keeps whatever options the caller set while turning the leak check off; with
    // ASAN_OPTIONS unset, the value starts with a colon.
    std::vector<std::string> args{"/usr/bin/env",
                                  std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                                  strace_path(), "-f", "-qq"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

std::map<std::string, int> syscall_counts(const std::vector<std::string>& argv, const std::string& cwd,
                                          const std::string& syscalls)
{
    temp_dir scratch;
    const std::string log = scratch.file("trace");
    // The trace goes to its own file, apart from the program's output; the program's exit status
    // is not looked at here.
    run_process(strace_command({"-o", log, "-e", "trace=" + syscalls}, argv), "", cwd);
    std::map<std::string, int> counts;
    std::istringstream lines(read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
        // "<pid> name(args) = result", or "name(..." without -f's pid.
        size_t start = line.find_first_not_of("0123456789 ");
        size_t paren = line.find('(', start);
        if (start == std::string::npos || paren == std::string::npos) {
            continue;
        }
        // E.g. "1234 openat(AT_FDCWD, ..." counts one openat: the pid and blanks are skipped, and
        // the name runs up to the first parenthesis.
        ++counts[line.substr(start, paren - start)];
    }
    return counts;
}

process_result run_killed_at(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::string& syscall, int nth, const std::string& path_filter)
{
    // The trace is discarded, since only the injection matters; -P limits strace to calls that
    // touch path_filter.
    std::vector<std::string> options{"-o", "/dev/null"};
    if (!path_filter.empty()) {
        options.push_back("-P");
        options.push_back(path_filter);
    }
    options.push_back("-e");
    // E.g. syscall openat with nth 3 gives inject=openat:signal=KILL:when=3, so the program gets
    // SIGKILL at its third openat.
    options.push_back("inject=" + syscall + ":signal=KILL:when=" + std::to_string(nth));
    return run_process(strace_command(options, argv), "", cwd);
}

namespace {

// Counts the calls of one run, then runs `step` once per call N of each
// syscall, each in a fresh folder that `set_up` prepared.
std::map<std::string, int> for_each_call(
    const std::vector<std::string>& argv, const std::string& syscalls,
    const std::function<void(const temp_dir& dir)>& set_up,
    const std::function<void(const temp_dir& dir, const std::string& syscall, int n, const std::string& what)>& step)
{
    // The counting run has a folder of its own, removed before the sweep starts.
    std::map<std::string, int> counts;
    {
        temp_dir dir;
        set_up(dir);
        counts = syscall_counts(argv, dir.path(), syscalls);
    }
    // counts is a std::map, so syscalls come in name order, and a syscall never made has no entry
    // and no runs. Each N from 1 to its count gets a new folder, so no run sees another's files.
    for (const auto& [syscall, count] : counts) {
        for (int n = 1; n <= count; ++n) {
            temp_dir dir;
            set_up(dir);
            // The label reads, e.g., "openat #3".
            step(dir, syscall, n, syscall + " #" + std::to_string(n));
        }
    }
    return counts;
}

}  // namespace

std::map<std::string, int> kill_sweep(
    const std::vector<std::string>& argv, const std::string& syscalls,
    const std::function<void(const temp_dir& dir)>& set_up,
    const std::function<void(const temp_dir& dir, const process_result& killed, const std::string& what)>& check)
{
    return for_each_call(argv, syscalls, set_up,
                         [&](const temp_dir& dir, const std::string& syscall, int n, const std::string& what) {
                             check(dir, run_killed_at(argv, dir.path(), syscall, n), what);
                         });
}

std::vector<std::string> delayed_at(const std::vector<std::string>& argv, const std::string& syscalls, long delay_us,
                                    bool on_exit, int nth, const std::string& path_filter)
{
    // The program ends on its own here, and LeakSanitizer cannot look at a
    // traced program: a sanitized build would end with an error of its own.
    const char* asan = getenv("ASAN_OPTIONS");
    // E.g. syscalls "link,linkat", delay 1000000, on_exit false and nth 0 give
    // inject=link,linkat:delay_enter=1000000, which holds each such call for that many
    // microseconds as it starts; an nth above zero delays only that occurrence.
    std::vector<std::string> args{"/usr/bin/env",
                                  std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                                  strace_path(),
                                  "-f",
                                  "-qq",
                                  "-o",
                                  "/dev/null",
                                  "-e",
                                  "inject=" + syscalls + (on_exit ? ":delay_exit=" : ":delay_enter=") +
                                      std::to_string(delay_us) + (nth > 0 ? ":when=" + std::to_string(nth) : "")};
    if (!path_filter.empty()) {
        args.push_back("-P");
        args.push_back(path_filter);
    }
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}


process_result run_rotating_during_swap(const std::vector<std::string>& argv, const std::string& cwd,
                                        const std::string& ready, const std::string& path, const std::string& fresh)
{
    temp_dir logs;
    process_result res;
    // Each link or linkat is held for one second before it runs, which leaves time for the
    // rotation below to land between the program's preparation and its link. The output of strace
    // and of the program goes to the logs folder.
    child_process run(delayed_at(argv, "link,linkat", 1000000), cwd, logs.file("err"));
    // ready is a file whose appearance the test waits for. If it has not come after 30 s, only err
    // is set, status stays -1, and the child_process destructor kills the run.
    if (!wait_until([&] { return file_exists(ready); }, 30000)) {
        res.err = "'" + ready + "' never came";
        return res;
    }
    // The program reaches its first link within moments and waits there.
    sleep_ms(200);
    // A move rotation: the old file becomes path.1, and a new file holding fresh takes its place.
    if (rename(path.c_str(), (path + ".1").c_str()) != 0) {
        res.err = "cannot rotate '" + path + "'";
        return res;
    }
    write_file(path, fresh);
    // When the program ends, err is replaced by the captured output; status and signal come from
    // wait_for.
    if (!run.wait_for(60000, res)) {
        res.err = "the program did not end";
        return res;
    }
    res.err = read_file(logs.file("err"));
    return res;
}

process_result run_stopped_at(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::string& syscall, int nth, const std::function<void()>& act, bool* acted,
                              const std::string& path_filter, const std::pair<std::string, int>& kill_at)
{
    temp_dir logs;
    const std::string trace = logs.file("trace");
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> args{"/usr/bin/env",
                                  std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                                  strace_path(),
                                  "-f",
                                  "-qq",
                                  "-o",
                                  trace};
    if (!path_filter.empty()) {
        args.push_back("-P");
        args.push_back(path_filter);
    }
    // The trace set holds the stopping call and, when kill_at names one, the killing call too,
    // e.g. "rename,unlink".
    const std::string traced = kill_at.first.empty() ? syscall : syscall + "," + kill_at.first;
    // signal=STOP at the nth occurrence halts the program when it makes that call.
    args.insert(args.end(), {"-e", "trace=" + traced, "-e",
                             "inject=" + syscall + ":signal=STOP:when=" + std::to_string(nth)});
    if (!kill_at.first.empty()) {
        args.insert(args.end(), {"-e", "inject=" + kill_at.first + ":signal=KILL:when=" +
                                           std::to_string(kill_at.second)});
    }
    args.insert(args.end(), argv.begin(), argv.end());
    process_result res;
    child_process run(args, cwd, logs.file("out"));
    // strace notes the stop ("<pid> --- stopped by SIGSTOP ---") once the
    // program stands still in it: a stop at a traced call looks the same
    // from outside, but lasts only while strace is busy.
    int stopped_pid = -1;
    bool ended = false;
    // Reads the trace every 10 ms for up to 60 s. A stop line gives, through atoi on its leading
    // number, the pid that stopped; otherwise the loop checks whether the program ended without
    // ever stopping, as when it made fewer calls.
    wait_until(
        [&] {
            std::istringstream lines(read_file(trace));
            std::string line;
            while (std::getline(lines, line)) {
                if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) {
                    stopped_pid = atoi(line.c_str());
                    return true;
                }
            }
            ended = run.wait_for(0, res);
            return ended;
        },
        60000);
    // acted tells stop_sweep whether the stop ever happened.
    if (acted != nullptr) {
        *acted = stopped_pid > 0;
    }
    if (stopped_pid > 0) {
        // The test's change is made while the program stands still; SIGCONT then resumes the
        // stopped pid.
        act();
        kill(stopped_pid, SIGCONT);
    }
    // ended covers a program that finished before any stop; otherwise it gets up to 60 s to finish
    // after being resumed.
    if (ended || run.wait_for(60000, res)) {
        res.err = read_file(logs.file("out"));
        return res;
    }
    // If it still runs, a stopped pid is killed, and the result reports -1 with a message; on
    // return, the child_process destructor kills and reaps strace.
    if (stopped_pid > 0) {
        kill(stopped_pid, SIGKILL);  // not left stopped behind the test
    }
    res.status = -1;
    res.err = "the program did not end";
    return res;
}

std::map<std::string, int> stop_sweep(
    const std::vector<std::string>& argv, const std::string& syscalls,
    const std::function<void(const temp_dir& dir)>& set_up, const std::function<void(const temp_dir& dir)>& act,
    const std::function<void(const temp_dir& dir, const process_result& run, const std::string& what)>& check)
{
    return for_each_call(argv, syscalls, set_up,
                         [&](const temp_dir& dir, const std::string& syscall, int n, const std::string& what) {
                             // acted starts false, so a run whose nth call never came skips check.
                             bool acted = false;
                             process_result res = run_stopped_at(argv, dir.path(), syscall, n, [&] { act(dir); }, &acted);
                             // A call of the counting run that this one never made (a
                             // sanitizer's leak check, which a traced run skips) has
                             // nothing to show.
                             if (acted) {
                                 check(dir, res, what);
                             }
                         });
}
