// Stand-in runtime: kernel names from the ELF symbol tables of the loaded
// files. dladdr sees only exported symbols, and kernels usually live in
// anonymous namespaces, so the full symbol table (.symtab) is read once per
// file; a stripped file falls back to .dynsym, then to the address.
#include "standin/kernel_names.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace kav_standin {
namespace detail {
namespace {

using FunctionTable = std::unordered_map<uintptr_t, std::string>;  // load address -> symbol

// Function symbols of an ELF file loaded at `base`.
FunctionTable read_functions(const char* path, uintptr_t base) {
    FunctionTable table;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return table;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
        close(fd);
        return table;
    }
    const size_t bytes = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return table;
    const auto* file = static_cast<const unsigned char*>(map);
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(file);
    const bool valid = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
                       header->e_shoff != 0 &&
                       header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) <= bytes;
    if (valid) {
        const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + header->e_shoff);
        // Executables hold absolute addresses, shared objects offsets from the base.
        const uintptr_t offset = header->e_type == ET_DYN ? base : 0;
        for (const uint32_t wanted : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
            for (int i = 0; i < header->e_shnum; ++i) {
                const ElfW(Shdr)& s = sections[i];
                if (s.sh_type != wanted || s.sh_link >= header->e_shnum) continue;
                const ElfW(Shdr)& strings = sections[s.sh_link];
                if (s.sh_offset + s.sh_size > bytes || strings.sh_offset + strings.sh_size > bytes)
                    continue;
                const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(file + s.sh_offset);
                const size_t count = s.sh_size / sizeof(ElfW(Sym));
                const char* names = reinterpret_cast<const char*>(file + strings.sh_offset);
                for (size_t k = 0; k < count; ++k) {
                    const ElfW(Sym)& sym = symbols[k];
                    if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
                    if (sym.st_name >= strings.sh_size) continue;
                    table.emplace(offset + sym.st_value, names + sym.st_name);
                }
            }
            if (!table.empty()) break;
        }
    }
    munmap(map, bytes);
    return table;
}

// Drops the parameter list of a demangled function name.
std::string without_parameters(std::string name) {
    if (name.empty() || name.back() != ')') return name;
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') ++depth;
        else if (name[i] == '(' && --depth == 0) return name.substr(0, i);
    }
    return name;
}

std::string demangled(const std::string& symbol) {
    int status = 0;
    char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return symbol;
    std::string name = without_parameters(text);
    std::free(text);
    // A function template's name carries its return type.
    if (name.compare(0, 5, "void ") == 0) name.erase(0, 5);
    return name;
}

// The loaded file and the offset in it, for a file without symbols.
std::string address_name(const void* address, const Dl_info* info) {
    char text[512];
    if (info != nullptr && info->dli_fname != nullptr && info->dli_fbase != nullptr) {
        const char* slash = std::strrchr(info->dli_fname, '/');
        std::snprintf(text, sizeof text, "kernel@%s+0x%zx", slash ? slash + 1 : info->dli_fname,
                      static_cast<size_t>(static_cast<const char*>(address) -
                                          static_cast<const char*>(info->dli_fbase)));
    } else {
        std::snprintf(text, sizeof text, "kernel@%p", address);
    }
    return text;
}

}  // namespace

std::string kernel_name(const void* address) {
    static std::mutex mutex;
    static std::map<uintptr_t, FunctionTable> tables;  // per file base
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr)
        return address_name(address, nullptr);
    if (info.dli_sname != nullptr && info.dli_saddr == address) return demangled(info.dli_sname);
    const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tables.find(base);
    if (it == tables.end()) {
        FunctionTable table;
        if (info.dli_fname != nullptr && *info.dli_fname != '\0')
            table = read_functions(info.dli_fname, base);
        // The main program's name is argv[0], which may not open from here.
        if (table.empty()) table = read_functions("/proc/self/exe", base);
        it = tables.emplace(base, std::move(table)).first;
    }
    const auto symbol = it->second.find(reinterpret_cast<uintptr_t>(address));
    if (symbol == it->second.end()) return address_name(address, &info);
    return demangled(symbol->second);
}

}  // namespace detail
}  // namespace kav_standin
