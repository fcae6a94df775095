// The flash page kept in a file, so that a simulated converter keeps its
// parameters across runs.
#include "hw/host/Korvel_host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_path;

bool write_file(const std::string& path, char* err, size_t err_len) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::snprintf(err, err_len, "cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    unsigned char bytes[PARAM_PAGE_WORDS * 4];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        const uint32_t w = McuFlashMemory.page[i];
        for (int k = 0; k < 4; ++k) {
            bytes[4 * i + k] = static_cast<unsigned char>((w >> (8 * k)) & 0xFFu); // little-endian
        }
    }
    const bool ok = std::fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes;
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        std::snprintf(err, err_len, "cannot write %s", path.c_str());
        return false;
    }
    return true;
}

} // namespace

bool Host_FlashAttachFile(const char* path, char* err, size_t err_len) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        if (errno != ENOENT) {
            std::snprintf(err, err_len, "cannot open %s: %s", path, std::strerror(errno));
            return false;
        }
        Mcu_FlashErase();
        if (!write_file(path, err, err_len)) {
            return false;
        }
        g_path = path;
        return true;
    }
    unsigned char bytes[PARAM_PAGE_WORDS * 4 + 1];
    const size_t n = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    if (n != PARAM_PAGE_WORDS * 4) {
        std::snprintf(err, err_len, "%s is not a flash page: %zu bytes, expected %d", path, n,
                      PARAM_PAGE_WORDS * 4);
        return false;
    }
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        uint32_t w = 0;
        for (int k = 0; k < 4; ++k) {
            w |= static_cast<uint32_t>(bytes[4 * i + k]) << (8 * k);
        }
        McuFlashMemory.page[i] = w;
    }
    g_path = path;
    return true;
}

void Host_FlashDetachFile() { g_path.clear(); }

bool Host_FlashHasFile() { return !g_path.empty(); }

void McuPlatform_FlashWritten() {
    if (g_path.empty()) {
        return;
    }
    char err[256];
    if (!write_file(g_path, err, sizeof err)) {
        std::fprintf(stderr, "flash: %s\n", err);
    }
}
