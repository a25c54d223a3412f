// The files the tool modes write: screenshots, WAV recordings, the coverage
// file, and the folders they go in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Snes;

// The shot of a frame, "build/shots_TAG/fNNNNNN.bmp"; false with a message
// when it cannot be written.
bool saveShot(Snes* snes, uint32_t frame, const char* tag);
// Makes "build/shots_TAG"; false with a message when it cannot.
bool shotFolder(const char* tag);
// Makes an output folder of a tool mode; false with a message when it cannot.
// `made` (when not null) says whether it was made here (it was not there).
bool outputFolder(const char* rel, bool* made = nullptr);
// Removes the folder `rel` when it is empty: one a tool mode made and then
// left nothing in.
void removeEmptyFolder(const char* rel);

// The header of a 16-bit stereo WAV file of `frames` sample pairs.
void wavHeaderRate(FILE* f, uint32_t frames, uint32_t rate);
void wavHeader(FILE* f, uint32_t frames);  // at 48 kHz

// Writes the coverage file "coverage/KIND_TIME.txt" when there are new
// entries, by a safe rewrite (a failed write leaves no file); with `quiet`
// (play mode) a folder that cannot be made is passed over without a word.
// With `said` the line that says what was written (or why not) goes there
// instead of standard output. False when the file could not be written.
bool writeCoverage(const char* kind, bool quiet, char* said = nullptr, size_t saidSize = 0);
