package com.zel.pavo.util;

/** Where a session connects: 0 IP, 1 environment, 2 local. */
public class PvContactPoint {
    private final int type;

    public PvContactPoint(int type) { this.type = type; }

    public int getType() { return type; }
}
