#pragma once

#include <string>

namespace tickwell::numfmt {

// The shortest text that reads back as the same double, always with a fraction or an
// exponent: plain notation when the decimal exponent lies in [-4, 16) ("2.0", "0.0001",
// "1000000000000000.0"), scientific otherwise ("1e+16", "1e-05",
// "1.2345678901234568e+17"). Not-a-number is "nan", the infinities "inf" and "-inf".
std::string repr_double(double value);
void append_repr_double(std::string& out, double value);

// Exact decimal digits of an integral double ("1e22" gives 1 followed by 22 zeros; -0.0
// gives "0"). The value must be finite and integral.
std::string integral_double_digits(double value);

}  // namespace tickwell::numfmt
