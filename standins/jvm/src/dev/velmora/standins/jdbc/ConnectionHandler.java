package dev.velmora.standins.jdbc;

import java.lang.reflect.InvocationHandler;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.sql.CallableStatement;
import java.sql.Connection;
import java.util.UUID;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The Connection handed out by the driver: PostgreSQL's connection, except that
 * prepareCall gives statements that bind parameters by name (see {@link CallHandler})
 * and that it describes itself the way a SQL Server connection does.
 */
final class ConnectionHandler implements InvocationHandler {
    private static final AtomicLong IDS = new AtomicLong();

    private final Connection backend;
    private final String description;
    private Connection self;

    private ConnectionHandler(Connection backend) {
        this.backend = backend;
        this.description = "ConnectionID:" + IDS.incrementAndGet() + " ClientConnectionId: " + UUID.randomUUID();
    }

    static Connection wrap(Connection backend) {
        ConnectionHandler handler = new ConnectionHandler(backend);
        handler.self = (Connection) Proxy.newProxyInstance(
                ConnectionHandler.class.getClassLoader(), new Class<?>[] {Connection.class}, handler);
        return handler.self;
    }

    @Override
    public Object invoke(Object proxy, Method method, Object[] args) throws Throwable {
        switch (method.getName()) {
            case "toString":
                if (args == null) {
                    return description;
                }
                break;
            case "hashCode":
                if (args == null) {
                    return System.identityHashCode(proxy);
                }
                break;
            case "equals":
                if (args != null && args.length == 1 && method.getParameterTypes()[0] == Object.class) {
                    return proxy == args[0];
                }
                break;
            case "prepareCall":
                CallableStatement statement = (CallableStatement) delegate(backend, method, args);
                return CallHandler.wrap(self, backend, statement, (String) args[0]);
            default:
                break;
        }
        return delegate(backend, method, args);
    }

    /** Calls {@code method} on {@code target}, rethrowing what it throws as is. */
    static Object delegate(Object target, Method method, Object[] args) throws Throwable {
        try {
            return method.invoke(target, args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }
}
