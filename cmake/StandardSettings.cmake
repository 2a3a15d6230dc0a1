# Warnings for kelvaro's own targets only; third-party headers are included as system headers.
add_library(kelvaro_warnings INTERFACE)
# Designated initializers that leave members at their defaults are intended.
target_compile_options(kelvaro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(KELVARO_WERROR)
  target_compile_options(kelvaro_warnings INTERFACE -Werror)
endif()

if(KELVARO_SANITIZE)
  add_compile_options(-fsanitize=${KELVARO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KELVARO_SANITIZE})
  if(KELVARO_SANITIZE MATCHES "thread")
    # Asio's fences are fine; ThreadSanitizer only cannot model them.
    add_compile_options(-Wno-tsan)
  endif()
endif()
