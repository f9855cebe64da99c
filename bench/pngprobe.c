/* The yardstick for reading PNG: what libpng takes on this machine to
 * decode the given files one after the other, row by row, through stdio,
 * into one row buffer, with nothing else done. It checks nothing beyond
 * what it needs to run. With -j 2, each file on a thread of its own, both
 * at once: what reading a PNG pair costs a program that decodes its two
 * inputs side by side, as graycmp does.
 *
 *     pngprobe [-j 2] A.png B.png
 */
#include <png.h>
#include <pthread.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>

static void decode(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) exit(2);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  if (png == NULL || info == NULL || setjmp(png_jmpbuf(png))) exit(2);
  png_init_io(png, f);
  png_read_info(png, info);
  png_bytep row = malloc(png_get_rowbytes(png, info));
  const png_uint_32 height = png_get_image_height(png, info);
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, NULL);
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  free(row);
  fclose(f);
}

static void *decode_on_thread(void *path) {
  decode(path);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "-j") == 0 && strcmp(argv[2], "2") == 0) {
    pthread_t other;
    if (pthread_create(&other, NULL, decode_on_thread, argv[4]) != 0) return 2;
    decode(argv[3]);
    pthread_join(other, NULL);
    return 0;
  }
  for (int i = 1; i < argc; ++i) decode(argv[i]);
  return argc > 1 ? 0 : 2;
}
