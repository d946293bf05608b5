// The terminals' command line: "-d" shows the received bytes, a name captures them to a file.

#include "terminal/prs_coml.h"

#include <cstdio>
#include <cstring>

// The display option: '-' or anything as its first character, then 'd' or 'D'; the characters
// after the second are not looked at.
static int IsDisplayLetter(const char *arg)
{
    return arg[0] != 0 && (arg[1] == 'd' || arg[1] == 'D');
}

// Copies a name whole into fName; 0 when it does not fit, so the caller refuses the command line.
static int CopyName(char *fName, const char *arg)
{
    if (strlen(arg) >= FNAME_SIZE)
        return 0;
    strcpy(fName, arg);
    return 1;
}

static char OneArgument(char *arg, char *fName)
{
    if (arg[0] == '-')
        return IsDisplayLetter(arg) ? 'D' : 0;
    if (!CopyName(fName, arg) || fName[0] == 0)
        return 0;
    return 'F';
}

static char TwoArguments(char *first, char *second, char *fName)
{
    if (first[0] == '-') {
        if (!IsDisplayLetter(first))
            return 0;
        if (!CopyName(fName, second) || fName[0] == 0)
            return 0;
        return 'A';
    }
    if (!CopyName(fName, first) || fName[0] == 0)
        return 0;
    // After a name the option's first character is not examined: "/d" and "xd" count as -d.
    return IsDisplayLetter(second) ? 'A' : 0;
}

char ParseCommandLine(int16_t argc, char *argv[], char *fName)
{
    if (argc < 2 || argc > 3)
        return 0;
    if (argc == 2)
        return OneArgument(argv[1], fName);
    return TwoArguments(argv[1], argv[2], fName);
}

void Usage()
{
    printf("Прием и отображение информации из имеющегося\n");
    printf("  последовательного порта COMx.\n");
    printf("Формат командной строки - \n");
    printf("  vantel.exe -d fileName\n");
    printf("   где\n");
    printf("     -d       - указание выводить на экран принимаемые байты\n");
    printf("     fileName - название выходного текстового файла\n");
    printf("\n");
}
