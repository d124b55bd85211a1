// The framed record layout of the status and usage files (see
// proc/StatusFile.h): encoding one record, appending it under a lock, and
// reading back every sound record of a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace recordfile {

constexpr uint32_t kMagic = 0x57515352;  // "WQSR"
constexpr size_t kHeaderSize = 20;

struct Frame {
    int32_t number = 0;
    uint16_t type = 0;
    std::vector<char> payload;
};

uint32_t crc32(uint32_t crc, const void* data, size_t len);

// Header and payload of one record.
std::vector<char> encode(int32_t number, uint16_t type, const std::vector<char>& payload);
// The same record appended to `out` (several records make one write).
void encode_into(std::vector<char>& out, int32_t number, uint16_t type, const char* payload, size_t len);

// Appends the bytes to fd (opened with O_APPEND) in one write under an
// fcntl write lock on the whole file; a short write is completed under the
// same lock. 0, or -1 with errno.
int append_locked(int fd, const std::vector<char>& bytes);

// Reads the whole file behind fd (at most max_size bytes). 0, or -1 with
// errno (EFBIG for a larger file).
int read_file(int fd, off_t max_size, std::vector<char>& out);

// Every sound record of the bytes in order. Bytes that do not start a
// sound record are skipped up to the next one; their count goes to
// *skipped.
void parse(const std::vector<char>& bytes, uint32_t max_payload, std::vector<Frame>& out, size_t* skipped);

// Big-endian integers.
void put32(std::vector<char>& out, uint32_t v);
void put64(std::vector<char>& out, uint64_t v);
uint32_t get32(const char* p);
uint64_t get64(const char* p);

}  // namespace recordfile
