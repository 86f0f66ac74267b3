// What clang expects from a C runtime on this target, for an image that has
// none: it emits memset/memcpy calls for zeroed or copied aggregates, and
// refers to _fltused once any floating point appears.
//
// Built with -fno-builtin, and the loops go through volatile bytes, so the
// compiler can neither see a memset/memcpy idiom here nor call back into
// the function it is compiling.
typedef unsigned long long SizeT;

extern "C" {

int _fltused = 0;

// NOLINTNEXTLINE(readability-identifier-naming): the name clang calls
void *memset(void *Destination, int Value, SizeT Count) {
  volatile unsigned char *Byte = static_cast<volatile unsigned char *>(Destination);
  for (SizeT Index = 0; Index < Count; ++Index) {
    Byte[Index] = static_cast<unsigned char>(Value);
  }
  return Destination;
}

// NOLINTNEXTLINE(readability-identifier-naming): the name clang calls
void *memcpy(void *Destination, const void *Source, SizeT Count) {
  volatile unsigned char *To = static_cast<volatile unsigned char *>(Destination);
  const volatile unsigned char *From = static_cast<const volatile unsigned char *>(Source);
  for (SizeT Index = 0; Index < Count; ++Index) {
    To[Index] = From[Index];
  }
  return Destination;
}

}  // extern "C"
