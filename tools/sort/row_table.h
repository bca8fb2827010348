// The lines of one dataset held in memory with their sort keys.
//
// The dataset is read whole into one buffer and its lines stay where they
// were read. The order is an array of (key, offset of the line) pairs: an
// array sort with the same order as the toolkit's list merge sort, ascending
// stable (offsets grow in file order) and descending its exact reverse.
// Finding the lines and their keys, the sort and gathering the sorted lines
// for output are each split over the machine's processors; the output is
// written in large pieces in order.
//
// Lines, fields and keys are those of the toolkit's line reader: a line
// ends at '\n' (the last may lack it), one '\r' before the end is dropped,
// the fields are cut at each '|' in front of the line's first NUL, at most
// DSREADER_MAX_FIELDS of them, with the reader's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "toolkit/out_file.h"
#include "toolkit/processor_count.h"

struct dsreader;

class row_table {
public:
    explicit row_table(unsigned workers = processor_count()) : workers_(workers > 0 ? workers : 1) {}

    // Reads every line of the open dataset (from the reader's descriptor,
    // nothing read through it yet) keyed on field `field_index` (from 0):
    // the key is the field's integer value, 0 for a line without the field.
    // Failures end the program with the reader's messages.
    void load(dsreader& reader, int field_index);
    size_t size() const { return wide_.empty() ? narrow_.size() : wide_.size(); }

    // Orders by key, equal keys in input order.
    void sort_ascending();

    // Writes every line with its '\n': ascending order, or its exact reverse.
    // 0 or the file layer's error (file_error.h).
    int write(out_file& output, bool descending, file_error* err) const;

    // A (key, offset) pair of a dataset larger than 4 GiB.
    struct wide_entry {
        uint64_t key;  // offset to compare as unsigned
        uint64_t offset;
        bool operator<(const wide_entry& other) const
        {
            return key != other.key ? key < other.key : offset < other.offset;
        }
    };

private:
    template <typename Entry>
    void scan(std::vector<Entry>& entries, int field_index);
    template <typename Entry>
    void sort_entries(std::vector<Entry>& entries);
    template <typename Entry>
    int write_entries(const std::vector<Entry>& entries, out_file& output, bool descending, file_error* err) const;

    unsigned workers_;
    struct free_data {
        void operator()(char* p) const;
    };
    std::unique_ptr<char, free_data> data_;  // the whole dataset, then 16 spare bytes
    size_t size_ = 0;         // bytes of the dataset in data_
    // Key (offset so that it compares as unsigned) in the high half, the
    // line's offset in the low half, while the dataset is below 4 GiB.
    std::vector<uint64_t> narrow_;
    std::vector<wide_entry> wide_;
};
