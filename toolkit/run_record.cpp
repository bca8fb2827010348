/*
 * Writes, reads and updates a small text record of an interrupted run: a head line, the tool and
 * kind words, up to 16 "file" lines (role, device, inode, a number and a length-prefixed absolute
 * path), an optional "step" line of three fixed-width numbers, then "end". run_record_write puts
 * the text in place under a temporary name and rename_noreplace, then keeps the descriptor open in
 * a run_journal along with where the step numbers start, so run_record_step can overwrite them in
 * place; run_record_adopt sets up the same journal state for a record read back. run_record_read
 * opens only this user's regular file, and answers a dataset run's commit record with an error
 * naming the tool that finishes it. run_record_remove unlinks only while the path still names the
 * journal's file.
 */
#include "toolkit/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "toolkit/fd_io.h"
#include "toolkit/file_trust.h"
#include "toolkit/rename_noreplace.h"
#include "toolkit/replace_file.h"

namespace {

constexpr char head_line[] = "harvd record 1\n";
constexpr size_t path_limit = 4096;
constexpr size_t files_limit = 16;
constexpr size_t word_limit = 32;
constexpr int step_digits = 20;
// A file larger than this, 1048576 bytes, is read as empty text, which then fails run_record_parse
// and is reported as not a record.
constexpr int64_t record_size_limit = 1 << 20;

// One bounded cursor over the record's text; any surprise sets `bad`, and
// every later call then does nothing.
struct cursor {
    std::string_view text;
    size_t pos = 0;
    bool bad = false;

    // substr clamps at the end of the text, so a word running past it just fails to match.
    bool at(std::string_view word) const { return !bad && text.substr(pos, word.size()) == word; }

    void literal(std::string_view word)
    {
        if (at(word)) {
            pos += word.size();
        } else {
            bad = true;
        }
    }

    // Reads at most `max_digits` digits. With the default 19 the value stays below 10^19, so the
    // overflow test matters only for the 20-digit step fields.
    uint64_t number(int max_digits = 19)
    {
        uint64_t value = 0;
        size_t start = pos;
        while (!bad && pos < text.size() && text[pos] >= '0' && text[pos] <= '9' &&
               pos - start < static_cast<size_t>(max_digits)) {
            auto digit = static_cast<uint64_t>(text[pos] - '0');
            if (value > (UINT64_MAX - digit) / 10) {
                bad = true;
                return 0;
            }
            value = value * 10 + digit;
            ++pos;
        }
        // No digit at all, or a digit still following after `max_digits`, marks the field bad: a
        // 21st digit in a step field fails.
        if (pos == start || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) {
            bad = true;
        }
        return value;
    }

    // Only lowercase letters and digits, at most 32 of them; a longer word stops at 32 and the
    // literal that follows then fails.
    std::string word()
    {
        size_t start = pos;
        while (!bad && pos < text.size() && pos - start < word_limit &&
               ((text[pos] >= 'a' && text[pos] <= 'z') || (text[pos] >= '0' && text[pos] <= '9'))) {
            ++pos;
        }
        if (pos == start) {
            bad = true;
        }
        return std::string(text.substr(start, pos - start));
    }

    // The length prefix, not a delimiter, ends the path, so spaces or newlines inside it are read
    // as part of it. For "9 /data/x.h" the nine bytes after the space are taken.
    std::string path()
    {
        uint64_t len = number();
        literal(" ");
        // `text.size() - pos < len` keeps the copy inside the text; `pos` cannot pass the end here
        // because `bad` is tested first.
        if (bad || len == 0 || len > path_limit || text.size() - pos < len) {
            bad = true;
            return {};
        }
        std::string out(text.substr(pos, static_cast<size_t>(len)));
        pos += static_cast<size_t>(len);
        if (out[0] != '/') {
            bad = true;
        }
        return out;
    }
};

// Each number is zero-padded to 20 characters (a negative one as "-" and 19 digits), so the line
// is always 62 characters and can be rewritten over itself.
std::string step_text(const std::array<int64_t, 3>& step)
{
    char buf[3 * (step_digits + 1) + 1];
    snprintf(buf, sizeof buf, "%020" PRId64 " %020" PRId64 " %020" PRId64, step[0], step[1], step[2]);
    return buf;
}

int not_ours(const std::string& path, file_error* err)
{
    return file_error_set(err, -1,
                          "'%s' is another user's or others can write it: it is named and left alone; its owner "
                          "removes it or runs the tool again",
                          path.c_str());
}

}  // namespace

// First file with that role, or nullptr when none has it.
const run_record_file* run_record::file(std::string_view role) const
{
    for (const run_record_file& f : files) {
        if (f.role == role) {
            return &f;
        }
    }
    return nullptr;
}

run_journal::~run_journal()
{
    if (fd >= 0) {
        close(fd);
    }
}

// The path's byte count is written before the path so that cursor::path reads it back exactly.
std::string run_record_text(const run_record& record)
{
    std::string text = head_line;
    text += "tool " + record.tool + "\nkind " + record.kind + "\n";
    for (const run_record_file& f : record.files) {
        char numbers[96];
        snprintf(numbers, sizeof numbers, " %" PRIu64 " %" PRIu64 " %" PRId64 " %zu ", static_cast<uint64_t>(f.id.dev),
                 static_cast<uint64_t>(f.id.ino), f.number, f.path.size());
        text += "file " + f.role + numbers + f.path + "\n";
    }
    if (record.has_step) {
        text += "step " + step_text(record.step) + "\n";
    }
    text += "end\n";
    return text;
}

// `record` is reset first, so a failed parse leaves no fields from an earlier one.
int run_record_parse(std::string_view text, run_record& record)
{
    record = run_record{};
    cursor in{text};
    in.literal(head_line);
    in.literal("tool ");
    record.tool = in.word();
    in.literal("\nkind ");
    record.kind = in.word();
    in.literal("\n");
    // A 17th "file " line is not consumed; the literal "end\n" that follows then fails, so such a
    // record is refused.
    while (in.at("file ") && record.files.size() < files_limit) {
        in.literal("file ");
        run_record_file f;
        f.role = in.word();
        in.literal(" ");
        f.id.dev = static_cast<dev_t>(in.number());
        in.literal(" ");
        f.id.ino = static_cast<ino_t>(in.number());
        in.literal(" ");
        uint64_t number = in.number();
        if (number > INT64_MAX) {
            in.bad = true;
        }
        f.number = static_cast<int64_t>(number);
        in.literal(" ");
        f.path = in.path();
        in.literal("\n");
        record.files.push_back(std::move(f));
    }
    if (in.at("step ")) {
        in.literal("step ");
        for (size_t i = 0; i < record.step.size(); ++i) {
            if (i != 0) {
                in.literal(" ");
            }
            size_t start = in.pos;
            uint64_t value = in.number(step_digits);
            // A step field must have exactly 20 digits, as step_text writes it.
            if (in.pos - start != step_digits || value > INT64_MAX) {
                in.bad = true;
            }
            record.step[i] = static_cast<int64_t>(value);
        }
        in.literal("\n");
        record.has_step = true;
    }
    in.literal("end\n");
    // The whole text must be consumed, and at least one file named.
    if (in.bad || in.pos != text.size() || record.files.empty()) {
        return -1;
    }
    return 0;
}

// ".commit.tmp" adds 11 bytes, so the last path component may be at most 244 bytes for 255 to
// hold.
int run_record_name_fits(const std::string& file, file_error* err)
{
    constexpr size_t name_max = 255;
    const size_t slash = file.rfind('/');
    const size_t name = slash == std::string::npos ? file.size() : file.size() - slash - 1;
    if (name + std::string(".commit.tmp").size() <= name_max) {
        return 0;
    }
    return file_error_set(err, -1,
                          "'%s': the name is too long for the side files a safe run keeps beside it (255 bytes at "
                          "most with '.commit.tmp' added): nothing written",
                          file.c_str());
}

// `present` is set once anything is at the path, even when it is then refused, so the caller can
// tell refused from absent.
int run_record_read(const std::string& path, run_record& record, bool& present, file_id& id, file_error* err)
{
    present = false;
    struct stat named;
    if (lstat(path.c_str(), &named) != 0) {
        int e = errno;
        return e == ENOENT ? 0 : file_error_set(err, e, "fopen(%s) failed: %d", path.c_str(), e);
    }
    present = true;
    // Nothing but a regular file of this user is even opened: a device or
    // FIFO there could block the run or do something on opening.
    if (!file_is_own_regular(named)) {
        return not_ours(path, err);
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int e = errno;
        // With O_NOFOLLOW, ELOOP means a symbolic link was put there after the lstat; ENOENT means
        // the file went in between. Both, like EACCES, get the same refusal as another user's
        // file.
        return e == ELOOP || e == ENOENT || e == EACCES
                   ? not_ours(path, err)
                   : file_error_set(err, e, "fopen(%s) failed: %d", path.c_str(), e);
    }
    struct stat st;
    int rc = 0;
    std::string text;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        rc = file_error_set(err, e, "fstat(%s) failed: %d", path.c_str(), e);
    } else if (!file_is_own_regular(st) || file_id_of(st) != file_id_of(named)) {
        rc = not_ours(path, err);
    } else if (st.st_size <= record_size_limit) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        rc = fd_read_at(fd, text.data(), text.size(), 0, &got, path.c_str(), err);
        text.resize(got);
    }
    close(fd);
    if (rc != 0) {
        return rc;
    }
    id = file_id_of(st);
    // A commit record is not parsed here; it only yields an error naming the dataset and the tool
    // that finishes it.
    if (text.rfind("commit record 1\n", 0) == 0) {
        // A dataset run's record (commit_record.h): named with the tool
        // that finishes it.
        std::string file = path.substr(0, path.size() - std::string(".commit").size());
        std::string tool = "flagtrim, rowsift or merge";
        size_t at = text.find("\ntool ");
        // The tool line counts only if it comes before the first "\nfile " line (any position when
        // there is none) and ends in a newline. A name outside that character set, or of 64 bytes
        // or more, keeps the default phrase.
        if (at != std::string::npos && at < text.find("\nfile ") && text.find('\n', at + 6) != std::string::npos) {
            std::string named = text.substr(at + 6, text.find('\n', at + 6) - at - 6);
            if (!named.empty() && named.size() < 64 &&
                named.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
                    std::string::npos) {
                tool = named;
            }
        }
        if (text.find("\ncopied ") != std::string::npos) {
            // A prune's record of the previous version, which this one does
            // not finish.
            return file_error_set(err, -1,
                                  "'%s' is left by an interrupted flagtrim of an earlier version: nothing written; "
                                  "finish it with that version, or append to '%s' what '%s.old' holds beyond it and "
                                  "remove both to go on",
                                  path.c_str(), file.c_str(), file.c_str());
        }
        // Only the default phrase holds spaces, so a tool taken from the record is named in the
        // command, and the default gives "that tool".
        const bool known = tool.find(' ') == std::string::npos;
        return file_error_set(err, -1, "'%s' is left by an interrupted %s of '%s': run %s on '%s' again to finish it",
                              path.c_str(), tool.c_str(), file.c_str(),
                              known ? tool.c_str() : "that tool", file.c_str());
    }
    if (run_record_parse(text, record) != 0) {
        return file_error_set(err, -1, "'%s' is not a record of an interrupted run: look into it, then remove it to go on",
                              path.c_str());
    }
    return 0;
}

int run_record_write(run_journal& journal, const run_record& record, file_error* err)
{
    const std::string text = run_record_text(record);
    const std::string tmp = journal.path + ".tmp";
    const char* shown = journal.path.c_str();
    // A leftover temporary name of this user's is a record never put in
    // place: its run had not begun. Another user's is left alone.
    struct stat left;
    // Only this user's regular file is removed; anything else at the temporary name stops the
    // write.
    if (lstat(tmp.c_str(), &left) == 0) {
        if (!file_is_own_regular(left)) {
            return not_ours(tmp, err);
        }
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            return file_error_set(err, e, "remove '%s' failed: %d", tmp.c_str(), e);
        }
    }
    // O_EXCL with O_NOFOLLOW makes the file a newly created one, never an existing file or a
    // link's target.
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        return file_error_set(err, e, "fopen(%s) failed: %d", tmp.c_str(), e);
    }
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        rc = file_error_set(err, e, "fstat(%s) failed: %d", tmp.c_str(), e);
    }
    if (rc == 0) {
        rc = fd_write_all(fd, text.data(), text.size(), tmp.c_str(), err, nullptr, ENOSPC);
    }
    // Synced before the rename, so the record appears under its name only with its whole text on
    // disk.
    if (rc == 0 && fsync(fd) != 0) {
        int e = errno;
        rc = file_error_set(err, e, "fsync(%s) failed: %d", tmp.c_str(), e);
    }
    if (rc == 0) {
        // rename_noreplace fails rather than overwrite a record already at the path.
        if (int e = rename_noreplace(tmp.c_str(), shown)) {
            rc = file_error_set(err, e, "rename '%s' to '%s' failed: %d", tmp.c_str(),
                                journal.path.c_str(), e);
        }
    }
    if (rc != 0) {
        close(fd);
        unlink(tmp.c_str());
        return rc;
    }
    journal.fd = fd;
    journal.id = file_id_of(st);
    // rfind finds the step line, the last "step " before "end\n", even when a path contains that
    // text; the offset is just past it, at the first number.
    journal.step_at = record.has_step ? static_cast<int64_t>(text.rfind("step ") + 5) : -1;
    return file_dir_sync(journal.path, err);
}

int run_record_adopt(run_journal& journal, const run_record& record, const std::string& path, const file_id& id,
                     file_error* err)
{
    journal.path = path;
    journal.id = id;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    // A different file at the path since it was read is reported as ESTALE.
    if (fd < 0 || fstat(fd, &st) != 0 || file_id_of(st) != id) {
        int e = fd < 0 ? errno : ESTALE;
        if (fd >= 0) {
            close(fd);
        }
        return file_error_set(err, e, "fopen(%s) failed: %d", path.c_str(), e);
    }
    journal.fd = fd;
    const std::string text = run_record_text(record);
    // The offset comes from rendering `record` again, the same way run_record_write computes it.
    journal.step_at = record.has_step ? static_cast<int64_t>(text.rfind("step ") + 5) : -1;
    return 0;
}

int run_record_step(run_journal& journal, const std::array<int64_t, 3>& step, file_error* err)
{
    // Without an open journal or a step line there is nothing to update, and that is not an error.
    if (journal.fd < 0 || journal.step_at < 0) {
        return 0;
    }
    const std::string text = step_text(step);
    ssize_t n;
    do {
        n = pwrite(journal.fd, text.data(), text.size(), journal.step_at);
    } while (n < 0 && errno == EINTR);
    // A short write is reported as ENOSPC, since errno carries nothing then.
    if (n != static_cast<ssize_t>(text.size())) {
        int e = n < 0 ? errno : ENOSPC;
        return file_error_set(err, e, "write(%s) failed: %d", journal.path.c_str(), e);
    }
    return 0;
}

int run_record_remove(run_journal& journal, file_error* err)
{
    file_id now;
    // Removed only while the path still names the journal's file; a file put there since is left,
    // and one already gone is not an error.
    if (file_id_at(journal.path, now) && now == journal.id && unlink(journal.path.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        return file_error_set(err, e, "remove '%s' failed: %d", journal.path.c_str(), e);
    }
    return 0;
}

int run_record_left_by(const std::string& record_path, const run_record& record, file_error* err)
{
    const run_record_file* input = record.file("input");
    // The interrupted run is named by its "input" file, else by the first file listed.
    const run_record_file* target = record.files.empty() ? nullptr : &record.files[0];
    std::string of = input != nullptr ? input->path : target != nullptr ? target->path : "";
    std::string command;
    // For flagjoin the command shows both the input and the "output" path, which the other tools'
    // commands do not.
    if (record.tool == "flagjoin") {
        const run_record_file* output = record.file("output");
        command = "flagjoin '" + of + "' '" + (output != nullptr ? output->path : "") + "'";
    } else {
        command = record.tool + " on '" + of + "'";
    }
    return file_error_set(err, -1, "'%s' is left by an interrupted %s of '%s': run %s again to finish it",
                          record_path.c_str(), record.tool.c_str(), of.c_str(), command.c_str());
}
