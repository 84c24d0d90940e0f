// A program for the tests of outside programs: prints each of its arguments on a line of
// its own, exactly as it received them, and exits with the number given first.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        std::printf("%s\n", argv[i]);
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
