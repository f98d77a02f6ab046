# Every dependency comes from Debian's packages (scripts/install-deps); nothing is fetched.
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(LibXml2 REQUIRED)
find_package(Threads REQUIRED)
if(TICKWELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Asio is used header-only, with coroutines and without deprecated interfaces.
add_library(tickwell_asio INTERFACE)
target_link_libraries(tickwell_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tickwell_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
