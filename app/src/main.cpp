// The process entry of every Corvelle program; the programs differ only in the settings they hand over.
#include "lib/run.hpp"
#include "variant_settings.hpp"

int main(int argc, char** argv) { return corvelle::lib::run(corvelle::variant::settings(), argc, argv); }
