# @ step_name = first
# @ executable = /bin/true
# @ requirements = (Arch == "x86") && (OpSys == "Linux") && (Feature == "gpu")
# @ preferences = (Memory >= 1024)
# @ queue
# @ step_name = second
# @ executable = /bin/true
# @ requirements = (Machine == machine.first)
# @ queue
