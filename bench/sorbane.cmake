# Sorbane beside the same work through OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pv_add_bench(sorbane LIBS pv_sorbane OpenSSL::Crypto)
