// The program's entry: picks the role from the command line and returns its exit code.
#pragma once

#include <cstdint>
#include <vector>

#include "json/json_text.h"

inline constexpr std::string_view kHelpText =
    "Vatreluxino 0.2.0 - diagnostico ampliado de solo lectura\n"
    "Uso: Vatreluxino.exe [--output directory]\n"
    "Detecta equipo, Windows, CPU/RAM, discos, dispositivos, red, procesos, inicio, carga y "
    "eventos. No repara ni hace pruebas de esfuerzo. Compatibilidad antigua pendiente.";

inline constexpr std::string_view kRejectionMessage =
    "Unknown arguments. No arbitrary commands accepted.\n";

// The arguments as UTF-16 text, argument 0 (the program) included when the OS passed it.
// The result is the role's 32-bit exit code.
uint32_t run_program(const std::vector<WideString>& arguments);
