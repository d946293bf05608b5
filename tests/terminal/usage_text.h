#pragma once
// The terminals' usage text as the program holds it, in UTF-8: both programs print it, with
// "vantel.exe" in the call line.

namespace terminal_test {

inline constexpr const char *usage_utf8 =
    "Прием и отображение информации из имеющегося\n"
    "  последовательного порта COMx.\n"
    "Формат командной строки - \n"
    "  vantel.exe -d fileName\n"
    "   где\n"
    "     -d       - указание выводить на экран принимаемые байты\n"
    "     fileName - название выходного текстового файла\n"
    "\n";

}  // namespace terminal_test
