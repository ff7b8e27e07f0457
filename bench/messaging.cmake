# The e-mail channel's sends against Python's smtplib (bench/reference/smtp_reference.py), both
# to the tests' SMTP peer. The Telegram part of the messaging benchmark is messaging_bench.sh.
if(TARGET vexo_messaging)
  add_executable(messaging_email_bench ${CMAKE_CURRENT_SOURCE_DIR}/messaging_email_bench.cpp)
  target_link_libraries(messaging_email_bench PRIVATE vexo_messaging halvo_net halvo_process)
  target_compile_definitions(messaging_email_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference"
                             HALVO_BENCH_FAKES_DIR="${CMAKE_SOURCE_DIR}/tests/fakes")
  halvo_warnings(messaging_email_bench)
endif()
