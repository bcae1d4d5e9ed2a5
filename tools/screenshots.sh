#!/usr/bin/env bash
echo "Screenshots are not part of this build yet."
