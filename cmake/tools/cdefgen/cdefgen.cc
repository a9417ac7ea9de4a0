// cdefgen DESCRIPTION OUTPUT: writes the class definition fragment of the
// class that DESCRIPTION describes (format: README.md) to OUTPUT. A build
// step: faults go to standard error as "DESCRIPTION:LINE: what", exit 1;
// a usage error exits 2. The output appears whole or not at all.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "cdef_writer.h"
#include "description.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: cdefgen DESCRIPTION OUTPUT\n";
        return 2;
    }
    const std::string in = argv[1], out = argv[2];
    std::ifstream f(in, std::ios::binary);
    if (!f) {
        std::cerr << "cdefgen: cannot read " << in << "\n";
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    pv::cdefgen::Buffer bytes;
    try {
        bytes = pv::cdefgen::class_fragment(pv::cdefgen::read_description(text));
    } catch (const pv::cdefgen::DescriptionError &e) {
        std::cerr << in;
        if (e.line > 0) std::cerr << ":" << e.line;
        std::cerr << ": " << e.what() << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << in << ": " << e.what() << "\n";
        return 1;
    }
    const std::string tmp = out + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        if (!o.flush()) {
            std::cerr << "cdefgen: cannot write " << tmp << "\n";
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::cerr << "cdefgen: cannot rename " << tmp << " to " << out << "\n";
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
