# @ executable = /bin/true
# @ environment = COPY_ALL; !SECRET; MODE = fast; $HOME
# @ env_copy = master
# @ queue
