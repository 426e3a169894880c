// quill-nest: the clipboard history manager.
#include "shell/run.hpp"

int main(int argc, char** argv) { quill_nest_app::run(argc, argv); }
