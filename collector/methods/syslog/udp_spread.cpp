#include "collector/methods/syslog/udp_spread.h"

#include <linux/bpf.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "collector/core/log.h"

namespace {

// A descriptor closed when it goes: the socket keeps the program, and the
// program its tables, once attached.
struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    explicit owned_fd(int f) : fd(f) {}
    ~owned_fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
};

long bpf_call(int cmd, bpf_attr* attr)
{
    return syscall(__NR_bpf, cmd, attr, sizeof *attr);
}

int map_create(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t entries)
{
    bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.map_type = type;
    attr.key_size = key_size;
    attr.value_size = value_size;
    attr.max_entries = entries;
    return static_cast<int>(bpf_call(BPF_MAP_CREATE, &attr));
}

constexpr bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

// The program. Registers: r6 the packet (the loads below need it there),
// r10 the stack: -8 the sender's address, -4 its port (the table's key),
// -12 the turn table's key, -16 the socket given.
int load_program(int senders, int turn, int count)
{
    const int32_t net = SKF_NET_OFF;
    enum : uint8_t { r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10 };
    const bpf_insn prog[] = {
        insn(BPF_ALU64 | BPF_MOV | BPF_X, r6, r1, 0, 0),
        insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, net),  // r0 = first byte of the IPv4 header
        insn(BPF_ALU64 | BPF_AND | BPF_K, r0, 0, 0, 0xf),
        insn(BPF_ALU64 | BPF_LSH | BPF_K, r0, 0, 0, 2),  // its length
        insn(BPF_ALU64 | BPF_MOV | BPF_X, r7, r0, 0, 0),
        insn(BPF_LD | BPF_IND | BPF_H, 0, r7, 0, net),  // r0 = UDP source port
        insn(BPF_STX | BPF_MEM | BPF_W, r10, r0, -4, 0),
        insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, net + 12),  // r0 = IPv4 source address
        insn(BPF_STX | BPF_MEM | BPF_W, r10, r0, -8, 0),
        // A sender seen before keeps its socket.
        insn(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, senders),
        insn(0, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -8),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
        insn(BPF_JMP | BPF_JEQ | BPF_K, r0, 0, 2, 0),
        insn(BPF_LDX | BPF_MEM | BPF_W, r0, r0, 0, 0),
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        // A new one is given the next socket in turn.
        insn(BPF_ST | BPF_MEM | BPF_W, r10, 0, -12, 0),
        insn(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, turn),
        insn(0, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -12),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
        insn(BPF_JMP | BPF_JNE | BPF_K, r0, 0, 2, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 0),  // (the one-entry array always has it)
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, r1, 0, 0, 1),
        insn(BPF_STX | BPF_ATOMIC | BPF_W, r0, r1, 0, BPF_ADD | BPF_FETCH),  // r1 = turn++
        insn(BPF_ALU | BPF_MOD | BPF_K, r1, 0, 0, count),
        insn(BPF_STX | BPF_MEM | BPF_W, r10, r1, -16, 0),
        // Stored only if no datagram of the sender, on another CPU, stored
        // its socket first; the one stored is the one taken.
        insn(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, senders),
        insn(0, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -8),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, r3, r10, 0, 0),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, r3, 0, 0, -16),
        insn(BPF_ALU64 | BPF_MOV | BPF_K, r4, 0, 0, BPF_NOEXIST),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_update_elem),
        insn(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, senders),
        insn(0, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -8),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
        insn(BPF_JMP | BPF_JEQ | BPF_K, r0, 0, 2, 0),
        insn(BPF_LDX | BPF_MEM | BPF_W, r0, r0, 0, 0),
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        insn(BPF_LDX | BPF_MEM | BPF_W, r0, r10, -16, 0),  // gone again at once: the socket given
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    static const char license[] = "GPL";
    bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insn_cnt = sizeof prog / sizeof prog[0];
    attr.insns = reinterpret_cast<uintptr_t>(prog);
    attr.license = reinterpret_cast<uintptr_t>(license);
    return static_cast<int>(bpf_call(BPF_PROG_LOAD, &attr));
}

// Senders taken in turn; 0, or the error number of the step refused.
int attach_turns(int first, int count)
{
    owned_fd senders(map_create(BPF_MAP_TYPE_LRU_HASH, 8, 4, udp_spread_senders));
    if (senders.fd < 0) {
        return errno;
    }
    owned_fd turn(map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 1));
    if (turn.fd < 0) {
        return errno;
    }
    owned_fd prog(load_program(senders.fd, turn.fd, count));
    if (prog.fd < 0) {
        return errno;
    }
    if (setsockopt(first, SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &prog.fd, sizeof prog.fd) != 0) {
        return errno;
    }
    return 0;
}

// The hash: the sender's IPv4 address and UDP port mixed, modulo `count`.
// (The kernel runs it with the datagram's payload at offset 0, its headers
// before it.)
void attach_hash(int first, int count)
{
    const auto net = static_cast<uint32_t>(SKF_NET_OFF);
    constexpr uint32_t mix = 0x9e3779b1u;  // odd: a multiplication that spreads the low bits upwards
    sock_filter choose[] = {
        {BPF_LDX | BPF_B | BPF_MSH, 0, 0, net},      // X = length of the IPv4 header
        {BPF_LD | BPF_H | BPF_IND, 0, 0, net},       // A = UDP source port
        {BPF_MISC | BPF_TAX, 0, 0, 0},               // X = A
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, net + 12},  // A = IPv4 source address
        {BPF_ALU | BPF_XOR | BPF_X, 0, 0, 0},
        {BPF_ALU | BPF_MUL | BPF_K, 0, 0, mix},
        {BPF_MISC | BPF_TAX, 0, 0, 0},  // the high bits folded into the low ones, mixed again
        {BPF_ALU | BPF_RSH | BPF_K, 0, 0, 15},
        {BPF_ALU | BPF_XOR | BPF_X, 0, 0, 0},
        {BPF_ALU | BPF_MUL | BPF_K, 0, 0, mix},
        {BPF_ALU | BPF_RSH | BPF_K, 0, 0, 24},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(count)},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    sock_fprog program{sizeof choose / sizeof choose[0], choose};
    if (setsockopt(first, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
        log_error_exit(errno, "setsockopt(SO_ATTACH_REUSEPORT_CBPF) failed: %d", errno);
    }
}

}  // namespace

int udp_spread_attach(int first, int count)
{
    const int refused = attach_turns(first, count);
    if (refused != 0) {
        attach_hash(first, count);
    }
    return refused;
}
