// The list file is embedded with the assembler's .incbin, which g++ and the
// MinGW compilers share; VELOXA_DEFAULT_LIST_PATH names it (set by CMake).
#include "filter/default_list.h"

#include "build_config.h"

#define VELOXA_STRINGIZE2(x) #x
#define VELOXA_STRINGIZE(x) VELOXA_STRINGIZE2(x)
#define VELOXA_SYMBOL(name) VELOXA_STRINGIZE(__USER_LABEL_PREFIX__) #name

#ifdef _WIN32
#define VELOXA_READONLY_SECTION ".section .rdata,\"dr\"\n"
#else
#define VELOXA_READONLY_SECTION ".section .rodata\n"
#endif

__asm__(VELOXA_READONLY_SECTION
        ".balign 16\n" VELOXA_SYMBOL(veloxa_default_list_begin) ":\n"
        ".incbin \"" VELOXA_DEFAULT_LIST_PATH "\"\n" VELOXA_SYMBOL(veloxa_default_list_end) ":\n"
        ".byte 0\n"
        ".text\n");

extern "C" const char veloxa_default_list_begin[];
extern "C" const char veloxa_default_list_end[];

namespace veloxa {

std::string_view DefaultFilterList() {
  return std::string_view(veloxa_default_list_begin,
                          static_cast<size_t>(veloxa_default_list_end - veloxa_default_list_begin));
}

std::wstring DefaultFilterListUrl() {
  return std::wstring(L"http://") + config::kProductWebHost + L"/download/filterlists/easylist.txt";
}

}  // namespace veloxa
