# cmake -DIN=<file> -DOUT=<file> -P crlf.cmake
# Writes IN to OUT with every line ended by CR LF (IN may use LF or CR LF).
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
