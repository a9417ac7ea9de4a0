package com.zel.pavo.util;

public class PvIPContactPoint extends PvContactPoint {
    private final int port;
    private final String name;

    public PvIPContactPoint(String name, int port) {
        super(0);
        this.name = name;
        this.port = port;
    }

    public int getPort() { return port; }

    public String getName() { return name; }
}
