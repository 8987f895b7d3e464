'''BlueZ mock for the station's Bluetooth tests.

The bluez5 template of python-dbusmock, plus Low Energy printers: devices
with service UUIDs, a Connect that stores the link and resolves services,
GATT services and characteristics whose WriteValue calls are recorded, and
devices that start advertising when a discovery starts.
'''

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import (  # noqa: F401  (template module attributes)
    BUS_NAME, MAIN_OBJ, SYSTEM_BUS, IS_OBJECT_MANAGER, BLUEZ_MOCK_IFACE, ADAPTER_IFACE, DEVICE_IFACE,
    AddAdapter, RemoveAdapter, AddDevice, PairDevice, RemoveAdapterWithDevices)

GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'


def load(mock, parameters):
    bluez5.load(mock, parameters)
    mock.queued_adverts = {}


def _emit_changed(obj, iface, props, invalidated=()):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [iface, props, dbus.Array(list(invalidated), signature='s')])


def _set(obj, iface, name, value):
    obj.props[iface][name] = value
    _emit_changed(obj, iface, {name: value})


def _device_connect(device):
    if device.connect_error:
        raise dbus.exceptions.DBusException('connection refused', name=device.connect_error)
    if device.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
    _set(device, DEVICE_IFACE, 'Connected', dbus.Boolean(True, variant_level=1))
    if device.resolve_on_connect:
        _set(device, DEVICE_IFACE, 'ServicesResolved', dbus.Boolean(True, variant_level=1))


def _device_disconnect(device):
    if not device.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    device.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(False, variant_level=1)
    device.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(False, variant_level=1)
    _emit_changed(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False, variant_level=1),
                                         'Connected': dbus.Boolean(False, variant_level=1)})


def _add_printer(mock, adapter_name, address, name, uuids, advertising):
    adapter_path = '/org/bluez/' + adapter_name
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('public', variant_level=1),
        'Alias': dbus.String(name or address.replace(':', '-'), variant_level=1),
        'Adapter': dbus.ObjectPath(adapter_path, variant_level=1),
        'UUIDs': dbus.Array(list(uuids), signature='s', variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Bonded': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'LegacyPairing': dbus.Boolean(False, variant_level=1),
    }
    if name:
        props['Name'] = dbus.String(name, variant_level=1)
    if advertising:
        props['RSSI'] = dbus.Int16(-60, variant_level=1)
    mock.AddObject(path, DEVICE_IFACE, props, [
        ('Connect', '', '', _device_connect),
        ('Disconnect', '', '', _device_disconnect),
        ('Pair', '', '', ''),
        ('CancelPairing', '', '', ''),
    ])
    device = mockobject.objects[path]
    device.connect_error = ''
    device.resolve_on_connect = True
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                                       [dbus.ObjectPath(path), {DEVICE_IFACE: props}])
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sssasb', out_signature='o')
def AddPrinter(self, adapter_name, address, name, uuids, advertising):
    '''A Low Energy device with the given service UUIDs ("" name: none).'''
    return _add_printer(self, adapter_name, address, name, uuids, advertising)


def _start_discovery(adapter):
    adapter.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(True, variant_level=1)
    _emit_changed(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})
    main = mockobject.objects['/']
    name = adapter.path.rsplit('/', 1)[1]
    for address, printer_name, uuids, repeats, resolve in main.queued_adverts.pop(adapter.path, []):
        path = _add_printer(main, name, address, printer_name, uuids, True)
        device = mockobject.objects[path]
        device.resolve_on_connect = resolve
        for i in range(repeats):
            _set(device, DEVICE_IFACE, 'RSSI', dbus.Int16(-50 - i, variant_level=1))


def _stop_discovery(adapter):
    adapter.props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(False, variant_level=1)
    _emit_changed(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ss', out_signature='o')
def AddPrinterAdapter(self, adapter_name, system_name):
    '''An adapter whose StartDiscovery needs no filter first and makes the
    queued advertisers appear.'''
    path = AddAdapter(self, adapter_name, system_name)
    adapter = mockobject.objects[path]
    adapter.AddMethod(ADAPTER_IFACE, 'StartDiscovery', '', '', _start_discovery)
    adapter.AddMethod(ADAPTER_IFACE, 'StopDiscovery', '', '', _stop_discovery)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sssasub', out_signature='')
def AdvertiseOnDiscovery(self, adapter_name, address, name, uuids, repeats, resolve_on_connect):
    '''A printer that appears when a discovery starts and advertises
    `repeats` more times.'''
    self.queued_adverts.setdefault('/org/bluez/' + adapter_name, []).append(
        (address, name, list(uuids), int(repeats), bool(resolve_on_connect)))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, adapter_name, powered):
    _set(mockobject.objects['/org/bluez/' + adapter_name], ADAPTER_IFACE, 'Powered',
         dbus.Boolean(powered, variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='obs', out_signature='')
def SetConnectBehaviour(self, device_path, resolve_on_connect, error_name):
    device = mockobject.objects[device_path]
    device.resolve_on_connect = bool(resolve_on_connect)
    device.connect_error = str(error_name)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ob', out_signature='')
def SetServicesResolved(self, device_path, resolved):
    _set(mockobject.objects[device_path], DEVICE_IFACE, 'ServicesResolved', dbus.Boolean(resolved, variant_level=1))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oss', out_signature='o')
def AddGattService(self, device_path, name, uuid):
    path = device_path + '/' + name
    self.AddObject(path, GATT_SERVICE_IFACE, {
        'UUID': dbus.String(uuid, variant_level=1),
        'Primary': dbus.Boolean(True, variant_level=1),
        'Device': dbus.ObjectPath(device_path, variant_level=1),
        'Includes': dbus.Array([], signature='o', variant_level=1),
    }, [])
    return path


def _write_value(chrc, value, options):
    chrc.writes += 1
    if chrc.disconnect_after >= 0 and chrc.writes > chrc.disconnect_after:
        device = mockobject.objects[str(chrc.props[GATT_CHRC_IFACE]['Service']).rsplit('/', 1)[0]]
        if device.props[DEVICE_IFACE]['Connected']:
            _device_disconnect(device)
        raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.NotConnected')
    if chrc.fail_after >= 0 and chrc.writes > chrc.fail_after:
        raise dbus.exceptions.DBusException('write refused', name='org.bluez.Error.Failed')


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ossasq', out_signature='o')
def AddGattCharacteristic(self, service_path, name, uuid, flags, mtu):
    path = service_path + '/' + name
    self.AddObject(path, GATT_CHRC_IFACE, {
        'UUID': dbus.String(uuid, variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Flags': dbus.Array(list(flags), signature='s', variant_level=1),
        'MTU': dbus.UInt16(mtu, variant_level=1),
        'Value': dbus.Array([], signature='y', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
    }, [
        ('WriteValue', 'aya{sv}', '', _write_value),
        ('ReadValue', 'a{sv}', 'ay', 'ret = dbus.Array([], signature="y")'),
    ])
    chrc = mockobject.objects[path]
    chrc.writes = 0
    chrc.fail_after = -1
    chrc.disconnect_after = -1
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oii', out_signature='')
def SetWriteBehaviour(self, chrc_path, fail_after, disconnect_after):
    '''After `fail_after` writes the next ones are refused; after
    `disconnect_after` writes the link drops (-1: never), counted from now.'''
    chrc = mockobject.objects[chrc_path]
    chrc.writes = 0
    chrc.fail_after = int(fail_after)
    chrc.disconnect_after = int(disconnect_after)
