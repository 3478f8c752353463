// The application: starts the toolkit, runs the main dialog modally, ends
// when it closes.
#pragma once

#include <string>

class CVX7K30FlashUtilityApp {
public:
    struct Options {
        bool demo = false;  // attach the simulated cradle
    };

    // Runs the program; returns its exit status.
    int InitInstance(int& argc, char** argv, const Options& options);
};
