/*
 * Runs the mirrorscan and ledgerscan binaries as child processes on small or multi-MiB logs
 * written to temporary directories, and compares their exact standard output, standard error and
 * exit status. The expectations cover usage errors, paging with --offset and --limit, anded field
 * filters, newest-first default order and line-end handling. They also cover the checks that keep
 * the input from being used as an output, error messages, and reading a pipe. In each successful
 * run the matching lines come first, then a final line with the total number of matches. That
 * total does not depend on the page.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/tools/query/usage_texts.h"

namespace {

// TOOLS_BIN_DIR must expand to a string literal, because these paths are built by adjacent-literal
// concatenation.
const std::string mirrorscan = TOOLS_BIN_DIR "/mirrorscan";
const std::string ledgerscan = TOOLS_BIN_DIR "/ledgerscan";

// Takes args by value so the caller's vector stays unchanged, then puts the tool first to form an
// argv. For example, cmd(mirrorscan, {"log"}) gives {mirrorscan, "log"}.
std::vector<std::string> cmd(const std::string& tool, std::vector<std::string> args)
{
    args.insert(args.begin(), tool);
    return args;
}


TEST(QueryUsage, TextsByteForByte)
{
    // The empty log exists so the two --sort-dir cases reach the option check rather than failing
    // to open the file.
    temp_dir dir;
    write_file(dir.file("log"), "");
    struct row {
        std::string tool;
        std::string text;
    } rows[] = {
        {mirrorscan, query_usage_texts::mirrorscan},
        {ledgerscan, query_usage_texts::ledgerscan},
    };
    // Each of the four argument sets must give status 1, no stdout, and that tool's own usage text
    // on stderr.
    for (const row& r : rows) {
        // No positional argument, and a --sort-dir value that is not exactly asc or desc.
        for (const auto& args : {std::vector<std::string>{}, {"--offset", "2"},
                                 {"--sort-dir", "ASC", dir.file("log")}, {"--sort-dir", "up", dir.file("log")}}) {
            process_result res = run_process(cmd(r.tool, args));
            EXPECT_EQ(res.status, 1) << r.tool;
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(res.err, r.text);
        }
    }
}

// 12 replication lines of 4 fields with "hit" in field 2, and lines of other
// field counts between them.
std::string twelve_matches()
{
    // For i = 4 this appends "1004|hit4|push|obj\n", then a 3-field line, a 5-field line and an
    // empty line. mirrorscan counts only the twelve 4-field lines, even though the others also
    // carry "hit".
    std::string log;
    for (int i = 1; i <= 12; ++i) {
        log += std::to_string(1000 + i) + "|hit" + std::to_string(i) + "|push|obj\n";
        if (i % 4 == 0) {
            log += "1500|hit|three\n1501|hit|a|b|five\n\n";
        }
    }
    return log;
}

std::string matching(int from, int to)
{
    std::string out;
    int step = from <= to ? 1 : -1;
    for (int i = from;; i += step) {
        out += std::to_string(1000 + i) + "|hit" + std::to_string(i) + "|push|obj\n";
        if (i == to) break;
    }
    return out;
}

TEST(QueryPaging, OffsetLimitAndCount)
{
    temp_dir dir;
    std::string log = dir.file("replication.log");
    write_file(log, twelve_matches());
    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"--sort-dir", "asc", "--offset", "10", "--limit", "5"}, matching(11, 12) + "12\n"},
        {{"--offset", "10", "--limit", "5"}, matching(2, 1) + "12\n"},
        {{"--sort-dir", "asc", "--offset", "3", "--limit", "2"}, matching(4, 5) + "12\n"},
        {{"--sort-dir", "asc", "--limit", "0"}, "12\n"},
        {{"--sort-dir", "asc", "--limit", "-5"}, "12\n"},
        {{"--sort-dir", "asc", "--offset", "-3"}, matching(1, 12) + "12\n"},
        {{"--sort-dir", "asc", "--offset", "40"}, "12\n"},
        {{"--sort-dir", "asc", "--limit", "x"}, "12\n"},  // not a number: 0
        {{"--sort-dir", "asc", "--limit", "99999999999"}, matching(1, 12) + "12\n"},
        {{"--limit", "3", "--limit", "-1", "--sort-dir", "asc", "--sort-dir", "desc"}, matching(12, 1) + "12\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back(log);
        // Options after the positional argument are ignored, so appending --limit 1 must leave
        // every row's output unchanged.
        args.push_back("--limit");  // after the positional argument: ignored
        args.push_back("1");
        process_result res = run_process(cmd(mirrorscan, args));
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, r.out) << testing::PrintToString(r.args);
        EXPECT_EQ(res.err, "");
    }
}

TEST(QueryFilters, FieldCountsAndAndedFilters)
{
    temp_dir dir;
    std::string log = dir.file("audit.log");
    // The 400 line ends in CR LF, and "5=ok" still matches it, so the CR is not part of field 5.
    write_file(log,
               "100|alice|login|0a000001|ok\n"
               "200|bob|login|0a000002|fail\n"
               "300|alice|logout|0a000001\n"  // 4 fields: mirrorscan's, not ledgerscan's
               "400|ALICE|login|0a0000ff|ok\r\n"
               "500|carol|delete|c0a80001|ok\n");
    struct row {
        std::string tool;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {ledgerscan, {"--sort-dir", "asc"},
         "100|alice|login|0a000001|ok\n200|bob|login|0a000002|fail\n400|ALICE|login|0a0000ff|ok\n"
         "500|carol|delete|c0a80001|ok\n4\n"},
        {mirrorscan, {}, "300|alice|logout|0a000001\n1\n"},
        // Both filters on field 1 must pass.
        {ledgerscan, {"--sort-dir", "asc", "--filter-dttm", "1>150", "--filter-dttm", "1<450"},
         "200|bob|login|0a000002|fail\n400|ALICE|login|0a0000ff|ok\n2\n"},
        {ledgerscan, {"--filter-string", "2=alice", "--filter-ip", "4=0a000000/ffffff00", "--filter-enum", "5=ok"},
         "400|ALICE|login|0a0000ff|ok\n100|alice|login|0a000001|ok\n2\n"},
        {ledgerscan, {"--filter-number", "1!200", "--filter-string", "3=*o*", "--filter-enum", "5!ok,skip"}, "0\n"},
        // Field 5 does not exist in a 4-field line: the filter is passed over.
        {mirrorscan, {"--filter-enum", "5=nothing"}, "300|alice|logout|0a000001\n1\n"},
        {ledgerscan, {"--filter-enum", "5=fail"}, "200|bob|login|0a000002|fail\n1\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back(log);
        process_result res = run_process(cmd(r.tool, args));
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, r.out) << r.tool << " " << testing::PrintToString(r.args);
    }
}

TEST(QueryRead, NewestFirstAndLineEnds)
{
    // One file name is rewritten for each row. A log holding only empty or 3-field lines prints
    // just "0".
    temp_dir dir;
    struct row {
        std::string content;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {"", {}, "0\n"},
        {"a|b|c\n\n", {}, "0\n"},
        {"1|a|b|c\n2|d|e|f\n", {}, "2|d|e|f\n1|a|b|c\n2\n"},
        {"1|a|b|c\n2|d|e|f", {}, "2|d|e|f\n1|a|b|c\n2\n"},
        {"1|a|b|c\r\n2|d|e|f\r\n", {}, "2|d|e|f\n1|a|b|c\n2\n"},
        {"1|a|b|c\r\n2|d|e|f\r\n", {"--sort-dir", "asc"}, "1|a|b|c\n2|d|e|f\n2\n"},
        {"1|a|b|c\r\r\n", {}, "1|a|b|c\r\n1\n"},  // only one CR belongs to the line end
        // A NUL ends what the fields show: the line is printed up to it.
        {std::string("1|a|b|c\0tail\n2|d|e|f\n", 21), {"--sort-dir", "asc"}, "1|a|b|c\n2|d|e|f\n2\n"},
    };
    // Each row checks that the last line is read without its '\n', that CR LF becomes LF, and that
    // a NUL cuts the printed line.
    for (const row& r : rows) {
        std::string log = dir.file("log");
        write_file(log, r.content);
        std::vector<std::string> args = r.args;
        args.push_back(log);
        process_result res = run_process(cmd(mirrorscan, args));
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, r.out) << testing::PrintToString(r.content);
    }
}

// A log of several MiB is scanned in blocks on several threads: the pages
// of matching lines that cross blocks, both directions, CR LF and LF lines,
// and a line of too many fields late in the log, which ends the run after
// exactly the lines before it in reading order.
TEST(QueryRead, LargeLogPagedAcrossBlocks)
{
    temp_dir dir;
    std::string log;
    // Line i matches when i % 7 == 3, which puts "Host3.example" in field 2 where the
    // case-insensitive prefix filter "2=host3*" accepts it. Lines with i % 11 == 0 are excluded
    // even then, because the extra "|five" makes them 5 fields.
    std::vector<std::string> matches;  // oldest first
    // These offsets later decide which matches lie before or after the inserted bad line.
    std::vector<size_t> match_at;      // where each starts in the log
    for (int i = 0; log.size() < 5 * 1024 * 1024; ++i) {
        std::string line = std::to_string(1700000000 + i) + "|Host" + std::to_string(i % 7) + ".example|push|/z" +
                           std::string(static_cast<size_t>(i % 40), 'x');
        if (i % 11 == 0) {
            line += "|five";  // another kind of line
        } else if (i % 7 == 3) {
            matches.push_back(line);
            match_at.push_back(log.size());
        }
        // Every third line ends in CR LF, so both line ends fall on block edges.
        log += line + (i % 3 == 0 ? "\r\n" : "\n");
    }
    write_file(dir.file("log"), log);
    struct page {
        int64_t offset;
        int64_t limit;
    } pages[] = {{0, -1}, {1000, 50}, {12345, 3}, {0, 0}, {-3, 7}, {int64_t(matches.size()) - 2, 5}};
    for (const char* dir_arg : {"asc", "desc"}) {
        std::vector<std::string> order = matches;
        if (std::string(dir_arg) == "desc") {
            std::reverse(order.begin(), order.end());
        }
        for (const page& p : pages) {
            std::string expected;
            // This models the paging rules. For {-3, 7}, first becomes 0 and last becomes
            // min(size, 7). A limit of -1 means to the end.
            int64_t first = std::max<int64_t>(p.offset, 0);
            int64_t last = p.limit == -1 ? int64_t(order.size()) : std::min<int64_t>(order.size(), first + std::max<int64_t>(p.limit, 0));
            for (int64_t i = first; i < last; ++i) {
                expected += order[static_cast<size_t>(i)] + "\n";
            }
            // The count line always holds every match, whatever the page.
            expected += std::to_string(order.size()) + "\n";
            process_result res =
                run_process(cmd(mirrorscan, {"--sort-dir", dir_arg, "--offset", std::to_string(p.offset), "--limit",
                                             std::to_string(p.limit), "--filter-string", "2=host3*", dir.file("log")}));
            EXPECT_EQ(res.status, 0) << res.err;
            // EXPECT_TRUE prints only the direction and page on failure, not the multi-MiB
            // strings.
            EXPECT_TRUE(res.out == expected) << dir_arg << " offset " << p.offset << " limit " << p.limit;
        }
    }

    // 21 fields, two thirds of the way in.
    size_t cut = log.find('\n', log.size() * 2 / 3) + 1;
    // "bad" followed by 20 '|' is 21 fields, one more than a line may have. It is inserted just
    // after the first newline past two thirds of the log, so it sits between whole lines.
    std::string bad = "bad" + std::string(20, '|') + "\n";
    write_file(dir.file("log"), log.substr(0, cut) + bad + log.substr(cut));
    std::string before;
    std::string after_reversed;
    // before holds, oldest first, the matches that start before the bad line. after_reversed
    // holds, newest first, those that start after it. These are what asc and desc print before the
    // scan reaches the bad line.
    for (size_t i = 0; i < matches.size(); ++i) {
        if (match_at[i] < cut) {
            before += matches[i] + "\n";
        }
        size_t j = matches.size() - 1 - i;
        if (match_at[j] >= cut) {
            after_reversed += matches[j] + "\n";
        }
    }
    for (const char* dir_arg : {"asc", "desc"}) {
        process_result res =
            run_process(cmd(mirrorscan, {"--sort-dir", dir_arg, "--filter-string", "2=host3*", dir.file("log")}));
        // Status 255 and no count line. Only the lines read ahead of the bad one in the chosen
        // order are printed.
        EXPECT_EQ(res.status, 255);
        EXPECT_EQ(res.err, "ERROR: line 'bad' has too many fields (more than 20)\n");
        EXPECT_TRUE(res.out == (std::string(dir_arg) == "asc" ? before : after_reversed)) << dir_arg;
    }
}

// Lines with a NUL, whose seen part a scan puts in place of the line, across
// a log of many MiB, of which the scan gives back what it has read as it
// goes: the lines printed are the seen parts, in order, in both directions.
TEST(QueryRead, NulLinesAcrossALargeLog)
{
    temp_dir dir;
    std::string log;
    std::vector<std::string> printed;  // oldest first
    // 40 MiB makes the scan cover many blocks while it returns memory it has already read.
    for (int i = 0; log.size() < 40 * 1024 * 1024; ++i) {
        std::string head = std::to_string(i) + "|host" + std::to_string(i % 5) + "|op|obj";
        // When i % 9 == 0, the line is head, then a NUL, then "tail|x". The length 7 keeps the NUL
        // in the string. The tool sees only the part before the NUL, which is still 4 fields.
        std::string line = head + (i % 9 == 0 ? std::string("\0tail|x", 7) : std::string("-") + std::to_string(i));
        if (i % 5 == 3) {
            // i % 5 == 3 gives "host3", which the exact filter "2=host3" matches. For NUL lines,
            // only head is expected in the output.
            printed.push_back(i % 9 == 0 ? head : line);
        }
        log += line + "\n";
    }
    write_file(dir.file("log"), log);
    for (const char* order : {"asc", "desc"}) {
        std::string expected;
        if (std::string(order) == "asc") {
            for (const std::string& l : printed) {
                expected += l + "\n";
            }
        } else {
            for (auto it = printed.rbegin(); it != printed.rend(); ++it) {
                expected += *it + "\n";
            }
        }
        expected += std::to_string(printed.size()) + "\n";
        process_result res =
            run_process(cmd(mirrorscan, {"--sort-dir", order, "--filter-string", "2=host3", dir.file("log")}));
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(res.out == expected) << order;
    }
}

TEST(QueryOutfile, WritesTheFileAndNeverTheInput)
{
    temp_dir dir;
    std::string log = dir.file("replication.log");
    const std::string content = "1|a|b|c\n2|d|e|f\n";
    write_file(log, content);
    std::string out = dir.file("out");
    // The old outfile is longer than the new output, so an exact match shows the file was
    // truncated.
    write_file(out, "old content that is longer than the new\n");

    process_result res = run_process(cmd(mirrorscan, {"--outfile", out, log}));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(read_file(out), "2|d|e|f\n1|a|b|c\n2\n");

    // The input itself, by its own name, by another path and by a hard link.
    std::string link = dir.file("link");
    // A hard link gives the input a second name that is the same file.
    ASSERT_EQ(::link(log.c_str(), link.c_str()), 0);
    // All three targets are refused with status 255, including the hard link, so the same-file
    // check goes by the file itself and not its path. The input keeps its content each time.
    for (const std::string& target : {log, dir.path() + "/./replication.log", link}) {
        res = run_process(cmd(mirrorscan, {"--outfile", target, "--sort-dir", "asc", log}));
        EXPECT_EQ(res.status, 255);
        EXPECT_EQ(res.err, "ERROR: outfile '" + target + "' is the same file as input '" + log + "'\n");
        EXPECT_EQ(read_file(log), content);
    }
    // An earlier --outfile naming the input is not emptied either.
    res = run_process(cmd(mirrorscan, {"--outfile", log, "--outfile", out, log}));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(log), content);
    EXPECT_EQ(read_file(out), "2|d|e|f\n1|a|b|c\n2\n");
}

// Standard output is an output like --outfile: never the input, and a closed
// one is reported as what it is.
TEST(QueryOutfile, StandardOutputChecked)
{
    temp_dir dir;
    std::string log = dir.file("replication.log");
    const std::string content = "1|a|b|c\n2|d|e|f\n";
    write_file(log, content);
    struct row {
        std::string redirect;  // shell redirection of the tool's standard output
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {"1<>" + log, {}, 255, "ERROR: standard output is the same file as input '" + log + "'\n"},
        {"1<>" + log, {"--outfile", "/dev/stdout"}, 255,
         "ERROR: outfile '/dev/stdout' is the same file as input '" + log + "'\n"},
        {">&-", {}, 9, "ERROR: write(stdout) failed: 9\n"},
        {">&-", {"--outfile", dir.file("out")}, 0, ""},
    };
    for (const row& r : rows) {
        // exec replaces the shell, so the status seen is the tool's own.
        std::string command = "exec " + mirrorscan;
        for (const std::string& a : r.args) command += " " + a;
        // "1<>" opens the input read-write as standard output without truncating it. ">&-" closes
        // standard output, so a write fails with errno 9, which becomes the exit status. With
        // --outfile, standard output is never written and the run exits 0.
        command += " " + log + " " + r.redirect;
        process_result res = run_process({"/bin/sh", "-c", command});
        EXPECT_EQ(res.status, r.status) << command;
        EXPECT_EQ(res.err, r.err) << command;
        EXPECT_EQ(read_file(log), content) << command;
    }
    // The fourth row, with stdout closed and --outfile set, is the one that wrote this file.
    EXPECT_EQ(read_file(dir.file("out")), "2|d|e|f\n1|a|b|c\n2\n");
}

TEST(QueryFailures, MessagesAndExitCodes)
{
    temp_dir dir;
    std::string log = dir.file("log");
    std::string fields21 = "x";
    for (int i = 0; i < 20; ++i) fields21 += "|y";
    // A 21-field line sits between two good lines. In asc order, the first line is printed before
    // the error, and no count line follows.
    write_file(log, "1|a|b|c\n" + fields21 + "\n2|d|e|f\n");
    // The exit status is the errno of a failed system call (2 for a missing file, 28 for a full
    // device) and 255 for the other errors.
    std::string good = dir.file("good");
    write_file(good, "1|a|b|c\n");
    std::string missing = dir.file("missing");
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } rows[] = {
        // An option standing last is the positional argument.
        {{"--limit"}, 2, "", "ERROR: fopen(--limit) failed: 2\n"},
        {{missing}, 2, "", "ERROR: fopen(" + missing + ") failed: 2\n"},
        {{"--outfile", dir.path() + "/no/such/out", log}, 2, "",
         "ERROR: fopen(" + dir.path() + "/no/such/out) failed: 2\n"},
        {{"--filter-ip", "3=0a0000", log}, 255, "", "ERROR: ip filter has invalid ip address length\n"},
        {{"--filter-number", "0=1", log}, 255, "", "ERROR: filter index cannot be 0 or less\n"},
        // No line has more than 20 fields: such a filter could never apply.
        {{"--filter-string", "21=x", log}, 255, "", "ERROR: filter index cannot be more than 20\n"},
        {{"--filter-enum", "99999999999=x", log}, 255, "", "ERROR: filter index cannot be more than 20\n"},
        // Lines printed before a line with too many fields stay; no count line.
        {{"--sort-dir", "asc", log}, 255, "1|a|b|c\n", "ERROR: line 'x' has too many fields (more than 20)\n"},
        {{"--outfile", "/dev/full", good}, 28, "", "ERROR: write(/dev/full) failed: 28\n"},
    };
    for (const row& r : rows) {
        process_result res = run_process(cmd(mirrorscan, r.args));
        EXPECT_EQ(res.status, r.status) << testing::PrintToString(r.args);
        EXPECT_EQ(res.out, r.out) << testing::PrintToString(r.args);
        EXPECT_EQ(res.err, r.err) << testing::PrintToString(r.args);
    }
}

TEST(QueryRead, StandardInputForwardOnly)
{
    // A pipe cannot be seeked. The default newest-first read fails in lseek with errno 29, while
    // --sort-dir asc reads forward and succeeds. The 2-field "2|x" line is neither printed nor
    // counted.
    process_result res = run_process(cmd(ledgerscan, {"/dev/stdin"}), "1|a|b|c|d\n");
    EXPECT_EQ(res.status, 29);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "ERROR: lseek(/dev/stdin) failed: 29\n");

    res = run_process(cmd(ledgerscan, {"--sort-dir", "asc", "/dev/stdin"}), "1|a|b|c|d\n2|x\n");
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "1|a|b|c|d\n1\n");
}

}  // namespace
