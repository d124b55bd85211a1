#!/bin/sh
# No executable: this file is the program.
# @ output = out.$(stepid)
# @ queue
echo hello
